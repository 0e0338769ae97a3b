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
#include "core/link.h"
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
  // Nothing heard for this long while packets of ours wait: the link is taken for dead,
  // about when a user waiting on a page would give up on it.
  std::chrono::milliseconds unansweredTimeout{5'000};
  // A connection attempt that has not succeeded after this long counts as a failure of the
  // link (reported, while the attempt goes on).
  std::chrono::milliseconds reportAfter{5'000};
  // While the link is down it is tried again this often, so that its return is noticed
  // without waiting for traffic; after kFastRetries tries, at the slower pace.
  std::chrono::milliseconds retryEvery{1'000};
  std::chrono::milliseconds retrySlowly{5'000};
  // A connection's receive credit; 0: the QUIC default.
  uint64_t connectionWindow = 0;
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
  // `log` gets a warning when the link fails and a line when it is back (never the
  // password); `links`, when given, the same as reports.
  Client(asio::any_io_executor ex, Options options, Logger log,
         std::shared_ptr<const LinkListener> links = nullptr);

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  const Options& options() const { return options_; }

  // On the strand: the live session, connecting and authenticating first if there is none.
  asio::awaitable<Result<std::shared_ptr<Session>>> session();
  // On the strand: the session a new stream should go on. While data that nobody reads (the
  // readers of some streams stalled) holds most of the live connection's receive credit, a
  // new stream there would get little or none: it goes on a spare connection to the same
  // server instead, dialled for that. The spare closes when it has been idle for the idle
  // time-out, or at a new stream once the live connection has credit again.
  asio::awaitable<Result<std::shared_ptr<Session>>> streamSession();
  // On the strand: connections open to the server (the live one and a spare).
  size_t openConnections() const;
  // Logs a failure and returns it.
  std::unexpected<Error> warn(std::string text) const;
  // On the strand: closes the current connection; later requests fail.
  void shutdown();
  // On the strand: the last connection made, which may have closed since.
  const std::shared_ptr<Session>& current() const { return current_; }
  // Before any use: where the link's reports go.
  void setLinkListener(std::shared_ptr<const LinkListener> links) { links_ = std::move(links); }
  // On the strand: the link up (connecting first when needed), or why not.
  asio::awaitable<LinkReport> checkLink();
  // On the strand: the network changed (see LinkWatched). A connection whose path moved (the
  // address we would send from now differs from its own, or there is no route at all), or
  // any connection after a wake, is closed and a new one dialled; a link that is down is
  // tried again now rather than at its next retry.
  void networkChanged(bool wake);

 private:
  static constexpr int kFastRetries = 20;

  // `spare`: kept alive only while it has streams, so that it ends by itself once idle.
  asio::awaitable<Result<std::shared_ptr<Session>>> connect(bool spare = false);
  static bool starved(const Session& s);
  // The spare for streams while the live connection is starved; null when it cannot be had.
  asio::awaitable<std::shared_ptr<Session>> spare();
  // The link's state changes: logged and reported once per outage.
  void linkFailed(LinkFault fault, const std::string& text);
  void linkUp();
  // An established connection died: try a new one at once; only if that fails is the link down.
  void connectionLost(const std::shared_ptr<Session>& lost, const std::string& reason);
  // Coroutines spawned apart from any caller hold the client through `self`.
  static asio::awaitable<void> watchAttempt(std::shared_ptr<Client> self, uint64_t attempt);
  static asio::awaitable<void> retryWhileDown(std::shared_ptr<Client> self);
  static asio::awaitable<void> reconnectNow(std::shared_ptr<Client> self);
  // Why a connection can no longer work from where the machine is now; empty: it can.
  std::string pathMoved(const quic::Connection& conn) const;
  // The kind of failure a connection that did not come up met.
  static LinkFault faultOf(const quic::Connection& conn);

  asio::strand<asio::any_io_executor> strand_;
  Options options_;
  Logger log_;
  std::shared_ptr<Session> current_;
  std::shared_ptr<Session> spare_;
  bool dialingSpare_ = false;
  Signal spareDialled_;
  bool connecting_ = false;
  bool shutDown_ = false;
  std::string lastError_;
  LinkFault lastFault_ = LinkFault::None;
  Signal connected_;
  std::shared_ptr<const LinkListener> links_;
  bool linkDown_ = false;
  bool retrying_ = false;
  uint64_t attempts_ = 0;  // connection attempts begun; names the one a watchdog watches
  std::chrono::steady_clock::time_point downSince_{};
  // Cancelled by shutdown(), so that a closing instance need not wait for them.
  asio::steady_timer watchdog_;
  asio::steady_timer retryTimer_;
};

// Random [A-Za-z0-9] text of a length in [min, max].
std::string randomPadding(size_t min, size_t max);

}  // namespace tavrel::core::hy2
