// An inbound: where connections come in. start() binds on the caller's thread, before the
// instance's loop runs, so that a failure (a taken port) is returned at once with the
// system's text; close() runs on the instance's thread.
#pragma once

#include <string>

#include "core/log.h"
#include "core/result.h"
#include "core/stream.h"

namespace tavrel::core {

class Inbound {
 public:
  virtual ~Inbound() = default;
  virtual Status start() = 0;
  virtual void close() = 0;
};

// A listening TCP socket on host:port (host an IP literal).
Result<asio::ip::tcp::acceptor> listenTcp(const asio::any_io_executor& ex, const std::string& host,
                                          uint16_t port);

// The accept loop shared by the TCP inbounds: runs `session` for each connection until the
// acceptor is closed. Failures (out of descriptors) pause, longer each time up to a second,
// then go on; the first of a run is logged, and so is the first accept after it.
asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor,
                                 std::function<asio::awaitable<void>(asio::ip::tcp::socket)> session,
                                 Logger log = {});

Destination toDestination(const asio::ip::tcp::endpoint& ep);

}  // namespace tavrel::core
