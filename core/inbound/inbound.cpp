/*
 * Opens TCP listening sockets and turns what arrives on them into sessions. listenTcp returns a
 * bound, listening acceptor, or an error naming the step that failed. acceptLoop borrows such an
 * acceptor and spawns one detached coroutine per connection until it is closed. toDestination
 * turns asio endpoints into the host and port form used for logging and metadata.
 */
#include "core/inbound/inbound.h"

#include <algorithm>

#include "core/net/errors.h"

namespace tavrel::core {

Result<asio::ip::tcp::acceptor> listenTcp(const asio::any_io_executor& ex, const std::string& host,
                                          uint16_t port) {
  const std::string where = "listen tcp " + Destination{host, port}.str();
  std::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  // Nothing is resolved here, so a name such as "localhost" ends with this error.
  if (ec) return fail(where + ": invalid address");
  const asio::ip::tcp::endpoint ep(addr, port);
  asio::ip::tcp::acceptor acceptor(ex);
  acceptor.open(ep.protocol(), ec);
  if (ec) return std::unexpected(osError(where + ": socket", ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return std::unexpected(osError(where + ": bind", ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(osError(where + ": listen", ec));
  return acceptor;
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor,
                                 std::function<asio::awaitable<void>(asio::ip::tcp::socket)> session,
                                 Logger log) {
  constexpr auto kFirstPause = std::chrono::milliseconds(50);
  constexpr auto kLongestPause = std::chrono::milliseconds(1000);
  auto ex = co_await asio::this_coro::executor;
  auto pauseFor = kFirstPause;
  std::size_t failures = 0;  // in the current run
  while (acceptor.is_open()) {
    std::error_code ec;
    asio::ip::tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor completes a pending accept with operation_aborted; that is the normal
      // way out, not a failure to log or wait for.
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) break;
      // Spinning would not free a descriptor: wait for connections to end, a little longer
      // each time, and say so once.
      if (failures++ == 0) {
        const std::string why = osText(ec);
        std::error_code ignored;
        const std::string where = toDestination(acceptor.local_endpoint(ignored)).str();
        log.warn([&] { return "accept on " + where + ": " + why + "; pausing new connections until it passes"; });
      }
      asio::steady_timer pause(ex, pauseFor);
      // Successive waits are 50, 100, 200, 400, 800 and then 1000 ms. A close during a wait is
      // noticed only when the timer ends, so the acceptor must stay alive until then.
      pauseFor = std::min(pauseFor * 2, kLongestPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (failures > 0) {
      log.warn([&] { return "accepting connections again after " + std::to_string(failures) + " failed attempts"; });
      failures = 0;
      pauseFor = kFirstPause;
    }
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    // Detached, so that a slow session does not hold up the next accept.
    asio::co_spawn(ex, session(std::move(sock)), asio::detached);
  }
}

Destination toDestination(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv4 peer on a dual-stack IPv6 socket appears as ::ffff:a.b.c.d; it is reduced to a.b.c.d.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return Destination{addr.to_string(), ep.port()};
}

}  // namespace tavrel::core
