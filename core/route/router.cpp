/*
 * Takes a connection from an inbound, finds the first rule that fits and carries the choice out:
 * reject it, answer its DNS queries here, or dial an outbound and relay until both sides end. A
 * sniff rule reads the first bytes to learn protocol and domain, puts them back, and matching goes
 * on after that rule. Streams and packet associations follow the same path, but only streams have
 * a client waiting for an answer. What is open is registered with sessions_ so that shutdown can
 * close it, and a RouteLog in the route's frame reports the end.
 */
#include "core/route/router.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <optional>

#include "core/net/deadline.h"
#include "core/net/reader.h"
#include "core/net/wrappers.h"
#include "core/route/relay.h"
#include "core/route/sniff.h"

namespace tavrel::core {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kSniffLimit = 8 * 1024;
// A UDP payload over IPv4 is at most 65507 bytes, so this holds a whole datagram.
constexpr std::size_t kMaxDatagram = 64 * 1024;

// Hands back the first datagram (read for routing) before reading on.
class PeekedPacketConn final : public PacketConn {
 public:
  // `to` is the first datagram's destination, which the first readFrom reports as its address.
  PeekedPacketConn(std::string first, Destination to, std::unique_ptr<PacketConn> inner)
      : first_(std::move(first)), to_(std::move(to)), inner_(std::move(inner)) {}

  asio::awaitable<std::size_t> readFrom(asio::mutable_buffer buf, Destination& from,
                                        std::error_code& ec) override {
    if (pending_) {
      pending_ = false;
      ec.clear();
      const std::size_t n = std::min(buf.size(), first_.size());
      std::memcpy(buf.data(), first_.data(), n);
      from = to_;
      // Swapping with an empty string frees the memory, which clear() need not do; the association
      // may live long after its first datagram.
      std::string().swap(first_);
      co_return n;
    }
    co_return co_await inner_->readFrom(buf, from, ec);
  }
  asio::awaitable<void> writeTo(asio::const_buffer buf, const Destination& to,
                                std::error_code& ec) override {
    return inner_->writeTo(buf, to, ec);
  }
  void close() override { inner_->close(); }

 private:
  std::string first_;
  Destination to_;
  bool pending_ = true;
  std::unique_ptr<PacketConn> inner_;
};

// Leaves its result in `n` and `ec` rather than returning it, so the caller sees the bytes even
// when the timer wins the race.
asio::awaitable<void> readOnce(Stream& s, asio::mutable_buffer buf, std::size_t& n,
                               std::error_code& ec) {
  n = co_await s.read(buf, ec);
}

// Answers the client once: clears `reply` so later stages do not answer again.
asio::awaitable<bool> answer(DialReply& reply, Stream& client, DialOutcome outcome) {
  // With no reply to give, or one already given, the client counts as answered.
  if (!reply) co_return true;
  // The copy lives in this frame while the call is awaited; `reply` is cleared before that.
  const DialReply once = reply;
  reply = nullptr;
  co_return co_await once(client, outcome);
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // When the read wins, the wait is cancelled; taking the error here keeps that from being thrown.
  std::error_code ignored;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

// The one place a routed connection ends: the route's frame owns this record, and its
// destruction, whichever way the route left (rejected, hijacked, dial failed, relayed),
// writes the connection's debug line. Nothing here runs per chunk: the relay hands back its
// counts once, and the line is built only when debug is enabled.
class Router::RouteLog {
 public:
  // Keeps a reference to `md`, so `md` must outlive this record. In return the line shows what
  // sniffing filled in later.
  RouteLog(const Router& router, const InboundMetadata& md)
      : router_(router), md_(md), started_(std::chrono::steady_clock::now()) {}
  RouteLog(const RouteLog&) = delete;
  RouteLog& operator=(const RouteLog&) = delete;
  ~RouteLog() {
    router_.log_.debug([this] { return line(); });
  }

  const Outbound* outbound = nullptr;  // null: nothing was dialed
  RelayStats stats;
  std::string_view end;  // set when the route ended before or without a relay
  std::string detail;    // what the dial failed with

 private:
  std::string line() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started_)
                        .count();
    std::string s = "connection " + md_.network;
    s += " inbound=" + (md_.inbound.empty() ? md_.inboundType : md_.inbound);
    s += " outbound=" + (outbound ? outbound->tag() : std::string("-"));
    s += " destination=" + md_.destination.str();
    if (!md_.domain.empty() && md_.domain != md_.destination.host) s += " domain=" + md_.domain;
    s += " up=" + std::to_string(stats.up) + " down=" + std::to_string(stats.down);
    s += " duration=" + std::to_string(ms) + "ms";
    // A relay cut by shutdown fails with the closes shutdown made: say so instead.
    s += " end=";
    if (!end.empty()) {
      s += end;
      if (!detail.empty()) s += ": " + detail;
    } else {
      s += router_.sessions_.closed() ? std::string("shutdown") : stats.describe();
    }
    return s;
  }

  const Router& router_;
  const InboundMetadata& md_;
  std::chrono::steady_clock::time_point started_;
};

DialOutcome dialOutcome(const Error& e, const Outbound& out) {
  // Checked before the code, so a block is reported as not allowed whatever error it returned.
  if (out.type() == "block") return DialOutcome::NotAllowed;
  const std::error_code c = e.code;
  if (c == asio::error::connection_refused) return DialOutcome::Refused;
  if (c == asio::error::timed_out) return DialOutcome::TimedOut;
  if (c == asio::error::host_unreachable || c == asio::error::network_unreachable ||
      c == asio::error::host_not_found || c == asio::error::host_not_found_try_again ||
      c == asio::error::no_data) {
    return DialOutcome::Unreachable;
  }
  // Also the result for errors made from text alone, which carry no code.
  return DialOutcome::Failed;
}

void Router::dialFailed(const InboundMetadata& md, const Outbound& out, const Error& e) const {
  // The block outbound refuses by design: that is the debug line's business only.
  if (out.type() == "block") return;
  const auto line = [&] {
    return "dial " + md.network + " " + md.destination.str() + " via " + out.tag() + ": " + e.text;
  };
  // No link to the outbound's server: the outbound logs the outage once, not per request.
  if (e.code == std::errc::not_connected) return log_.debug(line);
  log_.warn([&] {
    return "dial " + md.network + " " + md.destination.str() + " via " + out.tag() + ": " + e.text;
  });
}

Router::Router(const RouteOptions& o, const std::function<Outbound*(std::string_view)>& find,
               Outbound* final, DnsClient* dns, Sessions& sessions, const Tuning& tuning,
               Logger log)
    : final_(final), dns_(dns), sessions_(sessions), tuning_(tuning), log_(std::move(log)) {
  rules_.reserve(o.rules.size());
  for (const auto& r : o.rules) {
    // Tags are resolved once here, so matching needs no lookup by name. Decisions point into
    // rules_, which must therefore not grow while routes run.
    rules_.emplace_back(r, r.action == RuleAction::Route ? find(r.outbound) : nullptr);
  }
}

Router::Decision Router::match(const InboundMetadata& md, std::size_t from) const {
  const std::optional<Addr128> ip = parseAddr(md.destination.host);
  const std::string_view host = !md.domain.empty() ? std::string_view(md.domain)
                                : ip                ? std::string_view()
                                                    : std::string_view(md.destination.host);
  for (std::size_t i = from; i < rules_.size(); ++i) {
    const Rule& r = rules_[i];
    // One sniff is enough: later sniff rules are passed over once it has been tried, whether it
    // found anything or not.
    if (r.action() == RuleAction::Sniff && md.sniffed) continue;
    if (r.matches(md, host, ip)) return {r.action(), &r, r.outbound(), i};
  }
  // No rule fitted: the final outbound, with a null rule and an index past the end.
  return {RuleAction::Route, nullptr, final_, rules_.size()};
}

asio::awaitable<void> Router::sniff(std::unique_ptr<Stream>& conn, InboundMetadata& md,
                                    std::chrono::milliseconds timeout) {
  md.sniffed = true;
  std::string data(kSniffLimit, '\0');
  std::size_t have = 0;
  // One limit for the whole sniff, not per read: with 300 ms, a first read that took 120 leaves
  // about 180 for the rest.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (have < data.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::size_t n = 0;
    std::error_code ec;
    // Both branches finish before this resumes, so bytes that arrive as the timer fires are
    // in `n`, never lost.
    co_await (readOnce(*conn, asio::buffer(data.data() + have, data.size() - have), n, ec) ||
              sleepFor(left));
    // Counted before the checks below, so bytes that came together with an error are still put
    // back.
    have += n;
    if (n == 0 || ec) break;
    const SniffResult r = sniffStream(std::string_view(data.data(), have), md.destination.port);
    if (r.status == SniffResult::NeedMore) continue;
    if (r.status == SniffResult::Found) {
      md.protocol = r.protocol;
      md.domain = r.domain;
    }
    break;
  }
  // Cuts off the unused zero bytes, which would otherwise be replayed as if the client had sent
  // them.
  data.resize(have);
  conn = withPrefix(std::move(data), std::move(conn));
}

asio::awaitable<void> Router::routeConnection(std::unique_ptr<Stream> conn, InboundMetadata md,
                                              DialReply reply) {
  md.network = "tcp";
  // DomainMatcher compares hosts as they are, so case and a trailing dot must go before the first
  // match.
  md.destination.host = normalizeHost(md.destination.host);
  // Captures the variable, not the stream: sniffing and trackers replace `conn`, and shutdown must
  // close the current wrapper. It can be null while being moved.
  auto entry = sessions_.add([&conn] {
    if (conn) conn->close();
  });
  RouteLog record(*this, md);
  // A client that asked for a name is answered after a dial even when a sniff comes first:
  // the dial goes where the rules after the sniff send that name, and is kept when the sniffed
  // bytes leave the choice as it was (they name the same host, nearly always).
  std::unique_ptr<Stream> early;
  std::optional<Error> earlyFailure;  // the early dial's; ends the route as any failed dial
  Outbound* earlyOutbound = nullptr;
  // Its callback refers to `early`; declared after it, the entry is destroyed first.
  Sessions::Entry earlyEntry;
  Decision d;
  for (std::size_t from = 0;;) {
    d = match(md, from);
    if (d.action != RuleAction::Sniff) break;
    // Only for a client still waiting, and only for a name. With a literal address the client is
    // told Connected before anything is dialed.
    if (reply && !early && !parseAddr(md.destination.host)) {
      // Matches as if the sniff had found nothing. If the guess is not a plain route, for instance
      // another sniff rule, no early dial is made.
      const Decision guess = match(md, d.index + 1);
      if (guess.action == RuleAction::Route) {
        // Set before the dial, so the debug line names this outbound even if the route later ends
        // as rejected.
        record.outbound = guess.outbound;
        auto remote = co_await guess.outbound->dialTcp(md.destination);
        if (!remote) {
          // Skips the sniff while `reply` is still unused, so the client hears the real reason
          // from the dial failure branch below.
          earlyFailure = std::move(remote.error());
          d = guess;
          break;
        }
        early = std::move(*remote);
        earlyOutbound = guess.outbound;
        earlyEntry = sessions_.add([&early] {
          if (early) early->close();
        });
      }
    }
    // The client speaks first only once it has been answered.
    const bool answered = co_await answer(reply, *conn, DialOutcome::Connected);
    if (!answered) {
      record.end = "client gone";
      conn->close();
      if (early) early->close();
      co_return;
    }
    co_await sniff(conn, md, d.rule->sniffTimeout());
    // Resuming after the matched rule keeps rules that were already passed from being tried again
    // with the sniffed name.
    from = d.index + 1;
  }
  // The outbound is compared, not the rule: a different rule leading to the same outbound keeps
  // the connection.
  if (early && (d.action != RuleAction::Route || d.outbound != earlyOutbound)) {
    early->close();
    early.reset();
  }
  // Without a DNS client there is nobody to answer a hijacked query, so it is rejected too.
  if (d.action == RuleAction::Reject || (d.action == RuleAction::HijackDns && !dns_)) {
    record.end = "rejected";
    co_await answer(reply, *conn, DialOutcome::NotAllowed);
    conn->close();
    co_return;
  }
  if (d.action == RuleAction::HijackDns) {
    record.end = "dns hijacked";
    const bool answered = co_await answer(reply, *conn, DialOutcome::Connected);
    if (answered) co_await serveDnsStream(*conn);
    conn->close();
    co_return;
  }
  // Answers go to the client unwrapped: the trackers count the relayed bytes only.
  Stream* const client = conn.get();
  // Each tracker wraps the result of the one before. The wrappers must keep the inner stream
  // alive, because `client` still points to it. They run before the late dial, so they also see
  // connections whose dial fails.
  for (const auto& t : trackers_) conn = t->routedConnection(std::move(conn), md, d.rule, d.outbound);
  record.outbound = d.outbound;
  // Three states: an error, an open stream, or a null pointer meaning nothing has been dialed yet.
  Result<std::unique_ptr<Stream>> remote = std::move(early);
  // `early` is empty now, so its entry has nothing to close. Nothing suspends between here and
  // remoteEntry when the early stream is in use.
  earlyEntry.reset();
  if (earlyFailure) {
    remote = std::unexpected(std::move(*earlyFailure));
  } else if (!*remote) {
    remote = co_await d.outbound->dialTcp(md.destination);
  }
  if (!remote) {
    record.end = "dial failed";
    dialFailed(md, *d.outbound, remote.error());
    co_await answer(reply, *client, dialOutcome(remote.error(), *d.outbound));
    // Moved out last: the log line and the answer above still read the error.
    record.detail = std::move(remote.error().text);
    conn->close();
    co_return;
  }
  Stream& r = **remote;
  // Lets shutdown end the relay from the outbound side as well; `entry` covers the client side.
  auto remoteEntry = sessions_.add([&r] { r.close(); });
  const bool answered = co_await answer(reply, *client, DialOutcome::Connected);
  if (!answered) {
    record.end = "client gone";
    conn->close();
    r.close();
    co_return;
  }
  record.stats = co_await relayStreams(*conn, r, tuning_.tcpIdleTimeout, tuning_.relayBufferSize,
                                       tuning_.maxRelayBufferSize);
  conn->close();
  r.close();
}

// DNS over TCP: each message follows its length in two bytes, high byte first. Queries are
// answered one at a time, in order, until a read, exchange or write fails.
asio::awaitable<void> Router::serveDnsStream(Stream& conn) {
  auto ex = co_await asio::this_coro::executor;
  // Room for the largest message the length field can announce, plus the field itself.
  BufferedReader reader(conn, 2 + 65535);
  Deadline idle(ex);
  for (;;) {
    // Armed anew for each query; closing the stream makes the pending read fail, which ends the
    // loop.
    idle.arm(tuning_.tcpIdleTimeout, [&conn] { conn.close(); });
    std::error_code ec;
    const bool gotLength = co_await reader.fill(2, ec);
    if (!gotLength) break;
    // Bytes 0x01 0x2c give 1 * 256 + 44 = 300. The casts keep bytes from 0x80 up from turning
    // negative where char is signed.
    const std::size_t len = (static_cast<uint8_t>(reader.view()[0]) << 8) |
                            static_cast<uint8_t>(reader.view()[1]);
    const bool gotMessage = co_await reader.fill(2 + len, ec);
    if (!gotMessage) break;
    // Copied out before consume(), since the view points into the reader's buffer.
    std::string query(reader.view().substr(2, len));
    reader.consume(2 + len);
    auto resp = co_await dns_->exchange(std::move(query));
    if (!resp) break;
    // Length and message share one buffer, so they go out in a single write.
    std::string framed{static_cast<char>(resp->size() >> 8), static_cast<char>(resp->size() & 0xff)};
    framed += *resp;
    co_await conn.write(asio::buffer(framed), ec);
    if (ec) break;
  }
  conn.close();
}

// Starts with the query already read for routing. `to` is the address a query was sent to, and the
// reply goes back marked with it; each read replaces it.
asio::awaitable<void> Router::serveDnsPackets(PacketConn& conn, std::string first, Destination to) {
  auto ex = co_await asio::this_coro::executor;
  Deadline idle(ex);
  std::string buf(kMaxDatagram, '\0');
  std::string query = std::move(first);
  for (;;) {
    auto resp = co_await dns_->exchange(std::move(query));
    std::error_code ec;
    // A failed exchange only leaves this query unanswered; unlike on a stream, the loop goes on to
    // the next.
    if (resp) co_await conn.writeTo(asio::buffer(*resp), to, ec);
    if (ec) break;
    idle.arm(tuning_.udpIdleTimeout, [&conn] { conn.close(); });
    const std::size_t n = co_await conn.readFrom(asio::buffer(buf), to, ec);
    if (ec) break;
    query.assign(buf.data(), n);
  }
  conn.close();
}

asio::awaitable<void> Router::routePacketConnection(std::unique_ptr<PacketConn> conn,
                                                    InboundMetadata md) {
  auto ex = co_await asio::this_coro::executor;
  md.network = "udp";
  auto entry = sessions_.add([&conn] {
    if (conn) conn->close();
  });
  std::string first(kMaxDatagram, '\0');
  std::error_code ec;
  {
    // The block ends this deadline before `conn` is wrapped below; its callback uses `conn`
    // without a null check.
    Deadline idle(ex, tuning_.udpIdleTimeout, [&conn] { conn->close(); });
    Destination to;
    const std::size_t n = co_await conn->readFrom(asio::buffer(first), to, ec);
    if (ec) {
      // Returns before the RouteLog exists, so an association that never sent a datagram writes no
      // debug line.
      conn->close();
      co_return;
    }
    // Cut to the real length, because sniffing, DNS and the replay each take the whole string as
    // the datagram.
    first.resize(n);
    md.destination = std::move(to);
    md.destination.host = normalizeHost(md.destination.host);
  }
  RouteLog record(*this, md);
  Decision d;
  for (std::size_t from = 0;;) {
    d = match(md, from);
    if (d.action != RuleAction::Sniff) break;
    md.sniffed = true;
    // Judges this one datagram only: no more is read, so there is no time limit, and anything but
    // Found simply moves on to the next rule.
    const SniffResult r = sniffPacket(first);
    if (r.status == SniffResult::Found) md.protocol = r.protocol, md.domain = r.domain;
    from = d.index + 1;
  }
  if (d.action == RuleAction::Reject || (d.action == RuleAction::HijackDns && !dns_)) {
    record.end = "rejected";
    conn->close();
    co_return;
  }
  if (d.action == RuleAction::HijackDns) {
    record.end = "dns hijacked";
    // serveDnsPackets closes the connection itself.
    co_await serveDnsPackets(*conn, std::move(first), md.destination);
    co_return;
  }
  // Each datagram keeps its own destination; the association goes to the outbound chosen
  // for the first one.
  conn = std::make_unique<PeekedPacketConn>(std::move(first), md.destination, std::move(conn));
  // The trackers wrap the replaying connection, so the first datagram passes through them like the
  // later ones.
  for (const auto& t : trackers_) {
    conn = t->routedPacketConnection(std::move(conn), md, d.rule, d.outbound);
  }
  record.outbound = d.outbound;
  auto remote = co_await d.outbound->listenUdp(md.destination);
  if (!remote) {
    record.end = "dial failed";
    dialFailed(md, *d.outbound, remote.error());
    record.detail = std::move(remote.error().text);
    conn->close();
    co_return;
  }
  PacketConn& r = **remote;
  auto remoteEntry = sessions_.add([&r] { r.close(); });
  // The client side goes first: what it sends counts as up, what comes back as down.
  record.stats = co_await relayPackets(*conn, r, tuning_.udpIdleTimeout);
  conn->close();
  r.close();
}

}  // namespace tavrel::core
