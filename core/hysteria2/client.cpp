/*
 * Keeps one authenticated QUIC connection to the server, dials it on demand and reports when the
 * link fails or returns. One caller of session() runs connect() while others wait for its outcome,
 * which goes to linkUp() or linkFailed(). A failure starts a retry loop, a lost connection or
 * moved path starts an immediate reconnect, and both come back through session(). Streams may move
 * to a second connection while unread data holds the first one's credit. The shared flags and
 * pointers have no locks, so all of this depends on running on the client's strand.
 */
#include "core/hysteria2/client.h"

#include <charconv>
#include <random>
#include <utility>

#include "core/net/socket_mark.h"

namespace tavrel::core::hy2 {
namespace {

constexpr int kAuthOk = 233;
constexpr size_t kUdpQueue = 256;

// A request that failed because there is no connection to the server: the client logs
// that once per outage, so whoever asked need not log it per request.
std::unexpected<Error> linkError(const std::string& text) {
  return std::unexpected(Error{text, std::make_error_code(std::errc::not_connected)});
}

std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

std::string randomPadding(size_t min, size_t max) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<size_t> len(min, max);
  // sizeof counts the closing NUL: 62 characters make 63, and both ends of the distribution are
  // included, so the last index is 63 - 2 = 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string out(len(rng()), 'A');
  for (char& c : out) c = kAlphabet[pick(rng())];
  return out;
}

void Session::dispatch(std::span<const uint8_t> datagram) {
  auto msg = parseUdpMessage(datagram);
  if (!msg) return;  // malformed: dropped like a bad UDP packet
  auto it = udpSessions.find(msg->session);
  if (it == udpSessions.end()) return;
  // The map keeps no UDP session alive. An entry whose owner has gone, or that is marked closed,
  // is erased when a datagram for it arrives.
  auto state = it->second.lock();
  if (!state || state->closed) {
    udpSessions.erase(it);
    return;
  }
  auto packet = state->reassembler.feed(*msg);
  // With 256 packets waiting the new one is dropped and the older ones keep their place, so a
  // stalled reader cannot grow the queue without end.
  if (!packet || state->queue.size() >= kUdpQueue) return;
  state->queue.push_back(std::move(*packet));
  state->readable.notify();
}

Client::Client(asio::any_io_executor ex, Options options, Logger log, std::shared_ptr<const LinkListener> links)
    : strand_(asio::make_strand(ex)),
      options_(std::move(options)),
      log_(std::move(log)),
      links_(std::move(links)),
      watchdog_(strand_),
      retryTimer_(strand_) {}

std::unexpected<Error> Client::warn(std::string text) const {
  log_.warn([&] { return "hysteria2[" + options_.tag + "]: " + text; });
  return fail(std::move(text));
}

void Client::shutdown() {
  // Set before anything is cancelled or closed, because the coroutines woken by the timers check
  // it before they go on. A connection still being dialled is not in current_ yet; session() and
  // spare() close it when it arrives.
  shutDown_ = true;
  watchdog_.cancel();
  retryTimer_.cancel();
  if (current_) current_->conn->close();
  current_.reset();
  if (spare_) spare_->conn->close();
  spare_.reset();
}

asio::awaitable<Result<std::shared_ptr<Session>>> Client::session() {
  if (shutDown_) co_return fail("the outbound is closed");
  if (current_ && !current_->conn->closed()) co_return current_;
  // Latecomers join the dial under way. They test the flag after each wake, since another attempt
  // may have begun by then, and share its session or error text.
  if (connecting_) {
    while (connecting_) co_await connected_.wait();
    if (current_ && !current_->conn->closed()) co_return current_;
    co_return linkError(lastError_);
  }
  // Raised before the next co_await; otherwise a second caller could enter during the suspension
  // and dial as well.
  connecting_ = true;
  const uint64_t attempt = ++attempts_;
  asio::co_spawn(strand_, watchAttempt(shared_from_this(), attempt), asio::detached);
  auto result = co_await connect();
  connecting_ = false;
  watchdog_.cancel();
  // shutdown() ran while connect() was suspended and could not see this connection, so it is
  // closed here.
  if (result && shutDown_) {
    (*result)->conn->close();
    result = fail(lastError_ = "the outbound is closed");
  } else if (result) {
    current_ = *result;
    linkUp();
  } else {
    current_.reset();
    lastError_ = result.error().text;
    if (!shutDown_) linkFailed(lastFault_, lastError_);
    result = linkError(lastError_);
  }
  connected_.notify();
  co_return result;
}

// Dividing first keeps the product within the window: with 1,000,000 bytes of credit the limit is
// 250,000 * 3 = 750,000 unread bytes, and exactly that many already counts.
bool Client::starved(const Session& s) {
  // Three quarters: what is left is too little for a new stream to get going.
  return s.conn->unreadBytes() >= s.conn->receiveWindow() / 4 * 3;
}

asio::awaitable<Result<std::shared_ptr<Session>>> Client::streamSession() {
  auto live = co_await session();
  if (!live) co_return live;
  if (!starved(**live)) {
    // The live connection has credit again, so the spare goes once it has no open streams. Streams
    // still on it keep it until a later call looks again.
    if (spare_ && (spare_->conn->closed() || spare_->conn->openStreams() == 0)) {
      spare_->conn->close();
      spare_.reset();
    }
    co_return live;
  }
  if (auto s = co_await spare()) co_return s;
  co_return live;
}

asio::awaitable<std::shared_ptr<Session>> Client::spare() {
  while (dialingSpare_) co_await spareDialled_.wait();
  // A spare that is starved itself yields null rather than another dial, and the stream then goes
  // on the live connection.
  if (spare_ && !spare_->conn->closed()) co_return starved(*spare_) ? nullptr : spare_;
  if (shutDown_) co_return nullptr;
  dialingSpare_ = true;
  log_.debug([&] { return "hysteria2[" + options_.tag + "]: unread data holds the connection's credit, dialling a spare"; });
  const LinkFault fault = lastFault_;
  auto made = co_await connect(true);
  lastFault_ = fault;  // the live link's state, which a spare does not change
  dialingSpare_ = false;
  spareDialled_.notify();
  if (!made) {
    log_.debug([&] { return "hysteria2[" + options_.tag + "]: no spare: " + made.error().text; });
    co_return nullptr;
  }
  if (shutDown_) {
    (*made)->conn->close();
    co_return nullptr;
  }
  spare_ = *made;
  co_return spare_;
}

size_t Client::openConnections() const {
  size_t n = 0;
  for (const auto* s : {&current_, &spare_}) n += *s && !(*s)->conn->closed() ? 1 : 0;
  return n;
}

asio::awaitable<LinkReport> Client::checkLink() {
  auto s = co_await session();
  if (s) co_return LinkReport{options_.tag, true, LinkFault::None, {}};
  // After shutdown() session() fails without dialling, so lastFault_ could be None or belong to an
  // earlier attempt.
  co_return LinkReport{options_.tag, false, shutDown_ ? LinkFault::Unreachable : lastFault_, s.error().text};
}

void Client::linkFailed(LinkFault fault, const std::string& text) {
  // The watchdog, the attempt it watches and each failed retry can all report the same outage. The
  // first report warns, tells the listener and sees that a retry loop runs.
  if (linkDown_) {
    log_.debug([&] { return "hysteria2[" + options_.tag + "]: still failing: " + text; });
    return;
  }
  linkDown_ = true;
  downSince_ = std::chrono::steady_clock::now();
  warn(text);
  if (links_ && *links_) (*links_)(LinkReport{options_.tag, false, fault, text});
  // A loop from an earlier outage may still be asleep after the link came back and failed again.
  // It will find linkDown_ set and carry on, so no second loop is started.
  if (!retrying_) asio::co_spawn(strand_, retryWhileDown(shared_from_this()), asio::detached);
}

void Client::linkUp() {
  if (!linkDown_) return;
  linkDown_ = false;
  const auto down = std::chrono::steady_clock::now() - downSince_;
  log_.info([&] {
    // Tenths are cut, not rounded: 3470 ms gives 34 tenths, printed as 3.4 s.
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(down).count() / 100;
    return "hysteria2[" + options_.tag + "]: the server answers again after " + std::to_string(tenths / 10) + "." +
           std::to_string(tenths % 10) + " s";
  });
  if (links_ && *links_) (*links_)(LinkReport{options_.tag, true, LinkFault::None, {}});
}

void Client::connectionLost(const std::shared_ptr<Session>& lost, const std::string& reason) {
  // A session that is not current_ is ignored: a spare, or one that networkChanged() has replaced.
  // With the link already down, the retry loop does the dialling.
  if (shutDown_ || current_ != lost || linkDown_) return;
  log_.debug([&] { return "hysteria2[" + options_.tag + "]: connection lost (" + reason + "), connecting again"; });
  asio::co_spawn(strand_, reconnectNow(shared_from_this()), asio::detached);
}

void Client::networkChanged(bool wake) {
  if (shutDown_) return;
  if (linkDown_) {
    retryTimer_.cancel();  // the retry loop tries at once
    return;
  }
  if (!current_ || current_->conn->closed()) return;
  const std::string why = wake ? "the system woke from sleep" : pathMoved(*current_->conn);
  if (why.empty()) return;
  log_.info([&] { return "hysteria2[" + options_.tag + "]: " + why + ", connecting again"; });
  // Detached before close(), so that a loss report for the old session no longer matches current_
  // and cannot start a second reconnect.
  const auto old = std::exchange(current_, nullptr);
  old->conn->close();
  if (spare_) spare_->conn->close();  // on the same path
  spare_.reset();
  asio::co_spawn(strand_, reconnectNow(shared_from_this()), asio::detached);
}

std::string Client::pathMoved(const quic::Connection& conn) const {
  // The address the system picks for a new socket to the server (with our mark, so around
  // the TUN as the connection's own socket goes), against the one the connection was bound to.
  const auto server = conn.remoteEndpoint();
  const auto bound = conn.localEndpoint();
  asio::ip::udp::socket probe(strand_);
  std::error_code ec;
  probe.open(server.protocol(), ec);
  if (!ec) ec = markSocket(probe.native_handle(), options_.socketMark);
  // Connecting a UDP socket sends nothing; it makes the system choose a route and a local address.
  if (!ec) probe.connect(server, ec);
  if (ec) return "the network has no way to the server any more (" + ec.message() + ")";
  const auto now = probe.local_endpoint(ec);
  if (ec) return "the network has no way to the server any more (" + ec.message() + ")";
  // Ports are left out: the probe has its own, so whole endpoints would differ even on an
  // unchanged path.
  if (now.address() == bound.address()) return {};
  return "the network changed (our address " + bound.address().to_string() + " is now " + now.address().to_string() +
         ")";
}

asio::awaitable<void> Client::reconnectNow(std::shared_ptr<Client> self) { (void)co_await self->session(); }

asio::awaitable<void> Client::watchAttempt(std::shared_ptr<Client> self, uint64_t attempt) {
  self->watchdog_.expires_after(self->options_.reportAfter);
  std::error_code ec;
  co_await self->watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A wait that has already expired cannot be cancelled, so ec may be clear although the attempt
  // is over. If attempt 3 was watched and 4 is now connecting, the number keeps 3's watchdog
  // silent.
  if (ec || self->shutDown_ || !self->connecting_ || self->attempts_ != attempt) co_return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(self->options_.reportAfter).count();
  self->linkFailed(LinkFault::Unreachable, "no answer from " + self->options_.server + ":" +
                                               std::to_string(self->options_.port) + " for " + std::to_string(secs) +
                                               " s");
}

asio::awaitable<void> Client::retryWhileDown(std::shared_ptr<Client> self) {
  self->retrying_ = true;
  for (int tries = 0; self->linkDown_ && !self->shutDown_; ++tries) {
    // With the default options, tries 0 to 19 wait 1 s each and later ones 5 s.
    self->retryTimer_.expires_after(tries < kFastRetries ? self->options_.retryEvery : self->options_.retrySlowly);
    std::error_code ec;
    co_await self->retryTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // ec is not looked at: a cancelled wait means either shutdown, which the flag shows, or
    // networkChanged() asking for a try right now.
    if (self->shutDown_ || !self->linkDown_) break;
    (void)co_await self->session();
  }
  self->retrying_ = false;
}

LinkFault Client::faultOf(const quic::Connection& conn) {
  switch (conn.ending()) {
    case quic::Connection::Ending::Certificate:
      return LinkFault::Certificate;
    case quic::Connection::Ending::PeerClosed:
    case quic::Connection::Ending::Other:
      return LinkFault::Refused;
    default:
      return LinkFault::Unreachable;
  }
}

// Resolves the name, brings up QUIC, then authenticates with a POST to /auth. Each failing return
// sets lastFault_ first. The callers keep current_, spare_ and the dialling flags, so the same
// steps serve both connections.
asio::awaitable<Result<std::shared_ptr<Session>>> Client::connect(bool spare) {
  const std::string where = options_.server + ":" + std::to_string(options_.port);
  asio::ip::udp::resolver resolver(strand_);
  std::error_code ec;
  const std::string service = std::to_string(options_.port);
  auto endpoints =
      co_await resolver.async_resolve(options_.server, service, asio::redirect_error(asio::use_awaitable, ec));
  lastFault_ = LinkFault::Unreachable;
  if (ec || endpoints.empty())
    co_return fail("cannot resolve the server " + where + ": " + (ec ? ec.message() : "no address"));

  quic::Config cfg;
  cfg.server = endpoints.begin()->endpoint();
  cfg.tls.serverName = options_.sni.empty() ? options_.server : options_.sni;
  cfg.tls.alpn = "h3";
  cfg.tls.insecure = options_.insecure;
  cfg.tls.pin = options_.pin;
  cfg.tls.caFile = options_.caFile;
  cfg.socketMark = options_.socketMark;
  cfg.handshakeTimeout = options_.handshakeTimeout;
  cfg.idleTimeout = options_.idleTimeout;
  // An idle keep-alive longer than the idle time-out never fires: the spare closes idle.
  cfg.keepAlive = spare ? options_.idleTimeout * 4 : options_.keepAlive;
  cfg.busyKeepAlive = options_.busyKeepAlive;
  cfg.unansweredTimeout = options_.unansweredTimeout;
  cfg.sendRate = options_.sendRate;
  if (options_.connectionWindow) cfg.connectionWindow = options_.connectionWindow;
  if (log_.enabled(LogLevel::Trace)) {
    cfg.trace = [log = log_, tag = options_.tag](std::string_view line) {
      log.trace([&] { return "hysteria2[" + tag + "] quic: " + std::string(line); });
    };
  }
  auto conn = quic::Connection::create(strand_, std::move(cfg));
  auto connected = co_await conn->connect();
  if (!connected) {
    lastFault_ = faultOf(*conn);
    co_return fail("cannot connect to " + where + ": " + connected.error().text);
  }

  std::vector<quic::Header> headers{
      {":method", "POST"},
      {":scheme", "https"},
      {":authority", "hysteria"},
      {":path", "/auth"},
      {"hysteria-auth", options_.password},
      {"hysteria-cc-rx", std::to_string(options_.receiveRate)},
      {"hysteria-padding", randomPadding(256, 2047)},
  };
  auto resp = co_await conn->request(headers, options_.requestTimeout);
  if (!resp) {
    // A request can fail while the connection is still open; there is no ending to classify then,
    // so Unreachable is used.
    lastFault_ = conn->closed() ? faultOf(*conn) : LinkFault::Unreachable;
    conn->close();
    co_return fail("authentication with " + where + " failed: " + resp.error().text);
  }
  if (resp->status != kAuthOk) {
    lastFault_ = LinkFault::Auth;
    conn->close();
    co_return fail("authentication with " + where + " failed: the server answered status " +
                   std::to_string(resp->status) + " (wrong password?)");
  }
  auto session = std::make_shared<Session>();
  session->conn = conn;
  for (const auto& [name, value] : resp->headers) {
    if (name == "hysteria-udp") session->udp = value == "true";
    // The server's own receive limit caps a fixed rate of ours ("auto" or 0: it sets none).
    if (name == "hysteria-cc-rx" && options_.sendRate) {
      // The whole value must be a number: "auto" leaves limit at 0 and is ignored. With sendRate
      // 10,000,000, a limit of 4,000,000 lowers the rate to that, while 20,000,000 changes
      // nothing.
      uint64_t limit = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
      if (ec == std::errc{} && end == value.data() + value.size() && limit > 0 && limit < options_.sendRate)
        conn->setSendRate(limit);
    }
  }
  // The session owns the connection, which stores these callbacks; a shared pointer captured in
  // them would form a cycle and keep both alive.
  std::weak_ptr<Session> weak = session;
  conn->onDatagram = [weak](std::span<const uint8_t> d) {
    if (auto s = weak.lock()) s->dispatch(d);
  };
  conn->onLost = [client = weak_from_this(), weak](const std::string& reason) {
    auto self = client.lock();
    auto s = weak.lock();
    if (self && s) self->connectionLost(s, reason);
  };
  co_return session;
}

}  // namespace tavrel::core::hy2
