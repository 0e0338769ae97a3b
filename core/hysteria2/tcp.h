// TCP through a Hysteria2 server: one QUIC stream per connection, opened with the proxy
// request and answered by the server's response before any data flows.
#pragma once

#include <memory>

#include "core/hysteria2/client.h"
#include "core/stream.h"

namespace tavrel::core::hy2 {

// On the client's strand: opens a stream to `to` and waits for the server's answer.
asio::awaitable<Result<std::unique_ptr<Stream>>> openTcp(Client& client, const Destination& to);

}  // namespace tavrel::core::hy2
