// The HTTP proxy side of the mixed inbound: CONNECT tunnels, and absolute-form requests
// forwarded with keep-alive. Each absolute-form upstream connection is routed like any
// other connection, through an in-memory pipe, so rules, trackers and counting apply alike.
#pragma once

#include "core/inbound/session.h"

namespace tavrel::core {

asio::awaitable<void> serveHttp(ClientSession& s);

}  // namespace tavrel::core
