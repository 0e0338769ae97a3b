// The connection side of the Hysteria2 outbound: one authenticated QUIC connection at a
// time, opened on first use and again after it died, shared by every stream and UDP session.
// All state lives on one strand; callers hop onto it.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/hysteria2/wire.h"
#include "core/log.h"
#include "core/net/signal.h"
#include "core/quic/connection.h"
#include "core/result.h"

namespace tavrel::core::hy2 {

struct Options {
  std::string tag = "proxy";
  std::string server;  // host name or IP literal
  uint16_t port = 443;
  std::string password;
  std::string sni;     // empty: the server's host
  bool insecure = false;
  std::string pin;     // lower-case hex SHA-256 of the leaf certificate's DER
  std::string caFile;  // PEM roots to trust instead of the system's
  uint32_t socketMark = 0;  // on the QUIC socket
  uint64_t receiveRate = 0;  // bytes per second we can take; 0: let the server's controller decide
  uint64_t sendRate = 0;     // bytes per second to send at whatever the loss; 0: measure the path
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds requestTimeout{10'000};
  std::chrono::milliseconds idleTimeout{30'000};
  std::chrono::milliseconds keepAlive{10'000};
  std::chrono::milliseconds busyKeepAlive{2'000};
  std::chrono::milliseconds unansweredTimeout{8'000};
};

// A received UDP packet of one session.
struct UdpState {
  uint32_t id = 0;
  Reassembler reassembler;
  std::deque<Reassembler::Packet> queue;
  Signal readable;
  bool closed = false;
};

// One authenticated connection.
struct Session {
  std::shared_ptr<quic::Connection> conn;
  bool udp = false;
  uint32_t nextUdpId = 1;
  std::map<uint32_t, std::weak_ptr<UdpState>> udpSessions;

  void dispatch(std::span<const uint8_t> datagram);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `log` gets a warning per failure worth one (never the password).
  Client(asio::any_io_executor ex, Options options, Logger log);

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  const Options& options() const { return options_; }

  // On the strand: the live session, connecting and authenticating first if there is none.
  asio::awaitable<Result<std::shared_ptr<Session>>> session();
  // Logs a failure and returns it.
  std::unexpected<Error> warn(std::string text) const;
  // On the strand: closes the current connection; later requests fail.
  void shutdown();
  // On the strand: the last connection made, which may have closed since.
  const std::shared_ptr<Session>& current() const { return current_; }

 private:
  asio::awaitable<Result<std::shared_ptr<Session>>> connect();

  asio::strand<asio::any_io_executor> strand_;
  Options options_;
  Logger log_;
  std::shared_ptr<Session> current_;
  bool connecting_ = false;
  bool shutDown_ = false;
  std::string lastError_;
  Signal connected_;
};

// Random [A-Za-z0-9] text of a length in [min, max].
std::string randomPadding(size_t min, size_t max);

}  // namespace tavrel::core::hy2
