// Tells when the machine's network changed: an interface, an address or a route of the main
// table came, went or changed. Bursts (an interface coming up brings a dozen messages) are
// reported once, after they have been quiet for a moment.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/result.h"

namespace tavrel::core {

class NetworkWatch : public std::enable_shared_from_this<NetworkWatch> {
 public:
  using Handler = std::function<void()>;

  // Watches from now on; `changed` runs on `ex` once a burst has been quiet for `settle`.
  static Result<std::shared_ptr<NetworkWatch>> start(asio::any_io_executor ex, Handler changed,
                                                     std::chrono::milliseconds settle = std::chrono::milliseconds(300));
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  // On `ex`: stops watching; `changed` is not called again.
  void close();

  // The system's change messages, one form per system (netwatch_linux / netwatch_mac).
  // Opens a non-blocking socket that receives them, or -1 with `ec` set.
  static int openChangeSocket(std::error_code& ec);
  // True when a message in `bytes` (as one read returned them) is a change we follow.
  static bool isChange(const uint8_t* bytes, size_t size);

 private:
  NetworkWatch(asio::any_io_executor ex, int fd, Handler changed, std::chrono::milliseconds settle);
  static asio::awaitable<void> readLoop(std::shared_ptr<NetworkWatch> self);
  static asio::awaitable<void> settleThenReport(std::shared_ptr<NetworkWatch> self);

  asio::posix::stream_descriptor socket_;
  asio::steady_timer settleTimer_;
  Handler changed_;
  std::chrono::milliseconds settle_;
  bool pending_ = false;
  bool closed_ = false;
  std::vector<uint8_t> buffer_;
};

}  // namespace tavrel::core
