/*
 * Measures QUIC handshake times by running one coroutine per target on a private io_context in the
 * calling thread. Each coroutine resolves the name, connects with what is left of the limit,
 * closes the connection and writes only to its own slot of the result vector. A slot left
 * untouched means no measurement, so failures need no separate report.
 */
#include "core/hysteria2/probe.h"

#include <asio.hpp>
#include <memory>

#include "core/quic/connection.h"
#include "core/tun/routes.h"

namespace tavrel::core::hy2 {

namespace {

asio::awaitable<void> probeOne(ProbeTarget target, std::chrono::milliseconds limit, uint32_t mark,
                               std::optional<std::chrono::milliseconds>& out) {
  const auto t0 = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  std::error_code ec;
  auto endpoints = co_await resolver.async_resolve(target.server, std::to_string(target.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec || endpoints.empty()) co_return;
  quic::Config cfg;
  cfg.server = endpoints.begin()->endpoint();
  cfg.tls.serverName = target.sni.empty() ? target.server : target.sni;
  cfg.tls.alpn = "h3";
  cfg.tls.insecure = target.insecure;
  cfg.tls.pin = target.pin;
  cfg.socketMark = mark;
  // The lookup spends part of the limit but is not part of the result: with a limit of 3000 ms and
  // a lookup of 200 ms, the handshake gets 2800 ms and is timed from zero.
  const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  if (left <= std::chrono::milliseconds(0)) co_return;
  cfg.handshakeTimeout = left;
  auto conn = quic::Connection::create(ex, std::move(cfg));
  const auto start = std::chrono::steady_clock::now();
  auto up = co_await conn->connect();
  const auto took = std::chrono::steady_clock::now() - start;
  conn->close();
  if (up && took <= limit) out = std::chrono::duration_cast<std::chrono::milliseconds>(took);
}

}  // namespace

std::vector<std::optional<std::chrono::milliseconds>> probeHandshakes(const std::vector<ProbeTarget>& targets,
                                                                       std::chrono::milliseconds limit, bool aroundTun) {
  // Sized up front and declared before `io`: the coroutines hold references to its elements, so it
  // must neither reallocate nor be destroyed before them.
  std::vector<std::optional<std::chrono::milliseconds>> out(targets.size());
  asio::io_context io;
  for (size_t i = 0; i < targets.size(); ++i) {
    // The empty handler swallows an exception from one probe, which then costs that target its
    // result and leaves the others running.
    asio::co_spawn(io, probeOne(targets[i], limit, aroundTun ? tun::kSocketMark : 0, out[i]), [](std::exception_ptr) {});
  }
  // Every probe ends by its handshake time-out; the margin covers a slow name lookup, which
  // is then abandoned with the rest.
  io.run_for(limit + std::chrono::seconds(1));
  io.stop();
  // Whatever did not finish is destroyed with the context, before `out` could be touched.
  return out;
}

}  // namespace tavrel::core::hy2
