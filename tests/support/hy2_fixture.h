// Shared pieces of the QUIC and Hysteria2 tests: an io_context on two threads, certificates,
// the official server as a child process, and local targets behind it:
//   TCP, first byte 'E': echo until EOF;
//       'S' + u64 n: read n bytes, answer their SHA-256;
//       'G' + u64 n + u64 seed: send n pattern bytes, then close;
//   UDP: echo every datagram.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hysteria2/outbound.h"
#include "support/hy2_peer.h"
#include "support/test_pki.h"

namespace tavrel::test {

// Byte i of the pattern stream for `seed`.
inline uint8_t patternByte(uint64_t i, uint64_t seed) {
  return static_cast<uint8_t>((i * 131 + seed + (i >> 11)) & 0xff);
}
std::vector<uint8_t> patternBytes(uint64_t offset, size_t n, uint64_t seed);
std::string sha256Of(const std::vector<uint8_t>& data);

class Hy2Test : public ::testing::Test {
 public:
  static constexpr const char* kPassword = "correct horse";
  static constexpr const char* kName = "hy2.test";

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Starts the server with these changes to the defaults.
  void startPeer(Hy2PeerSettings settings);
  void startPeer() { startPeer(peerSettings()); }
  Hy2PeerSettings peerSettings() const;
  // Options that verify the server against the test CA under its name.
  core::hy2::Options options() const;
  std::unique_ptr<core::hy2::Hysteria2Outbound> outbound(core::hy2::Options o);
  std::unique_ptr<core::hy2::Hysteria2Outbound> outbound() { return outbound(options()); }

  // Runs a coroutine on a strand of the context and waits for it, failing the test after
  // `limit`. Coroutines it spawns on its own executor share that strand.
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = asio::co_spawn(asio::make_strand(ctx_), std::move(aw), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out after " << limit.count() << " s";
      std::abort();  // a hang must not pass silently
    }
    return fut.get();
  }

  uint16_t tcpPort() const { return tcpPort_; }
  uint16_t udpPort() const { return udpPort_; }

  // Sends n bytes through `s` and checks the target's digest of what it received; the
  // failure's text, empty on success.
  static asio::awaitable<std::string> upload(core::Stream& s, uint64_t n);
  // The request for n pattern bytes of `seed` ('G' + u64 n + u64 seed).
  static std::vector<uint8_t> downloadRequest(uint64_t n, uint64_t seed);
  // Asks for n bytes through `s` and checks every one and the clean end.
  static asio::awaitable<std::string> download(core::Stream& s, uint64_t n, uint64_t seed);

  std::vector<std::string> warnings() const;

  static TestPki* pki_;
  asio::io_context ctx_;
  std::optional<Hy2Peer> peer_;

 private:
  asio::awaitable<void> serveTcp(asio::ip::tcp::acceptor& acceptor);
  asio::awaitable<void> serveUdp(asio::ip::udp::socket& socket);

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex runMu_;
  std::condition_variable runEnded_;
  size_t returned_ = 0;  // threads whose run() came back
  std::unique_ptr<asio::ip::tcp::acceptor> tcp_;
  std::unique_ptr<asio::ip::udp::socket> udp_;
  uint16_t tcpPort_ = 0, udpPort_ = 0;
  mutable std::mutex logMu_;
  std::vector<std::string> warnings_;
};

}  // namespace tavrel::test
