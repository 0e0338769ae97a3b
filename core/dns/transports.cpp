/*
 * Carries DNS queries over UDP, over TCP or through the system's own resolver, and supplies the
 * dialling that stream-based transports use. A UDP or TCP exchange opens a socket or stream of its
 * own, directly or through the detour outbound, and registers it with the sessions, so that
 * closing them or passing the deadline ends pending reads. A truncated UDP answer is asked again
 * over TCP. dialDnsServer() runs the dial as a separate coroutine and waits on a timer, which lets
 * a query stop waiting without stopping the dial.
 */
#include "core/dns/transports.h"

#include <optional>

#include "core/dns/message.h"
#include "core/net/deadline.h"
#include "core/net/errors.h"
#include "core/net/reader.h"
#include "core/net/socket_mark.h"
#include "core/net/tcp_stream.h"
#include "core/option/fields.h"
#include "core/sessions.h"

namespace tavrel::core {
namespace {

// Resolves host with the system's resolver, so reaching a DNS server does not depend on the DNS
// client it serves. A literal returns as it is, whatever v4only says.
asio::awaitable<Result<std::vector<asio::ip::address>>> systemLookup(const std::string& host,
                                                                    bool v4only) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  asio::ip::tcp::resolver resolver(ex);
  // Without v4only the lookup asks for IPv6 with v4_mapped, where a host that has IPv4 addresses
  // alone comes back in mapped form. The loop below turns ::ffff:a.b.c.d back into a.b.c.d, so
  // that it is dialled as IPv4.
  auto results = co_await resolver.async_resolve(
      v4only ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), host, "",
      v4only ? asio::ip::resolver_base::flags() : asio::ip::resolver_base::v4_mapped,
      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(osError("lookup " + host, ec));
  std::vector<asio::ip::address> out;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    out.push_back(a);
  }
  co_return out;
}

// Length-prefixed messages over a stream, for tcp and tls.
asio::awaitable<Result<std::string>> exchangeFramed(Stream& s, const std::string& query) {
  std::string framed;
  framed.push_back(static_cast<char>(query.size() >> 8));
  framed.push_back(static_cast<char>(query.size() & 0xff));
  framed += query;
  std::error_code ec;
  co_await s.write(asio::buffer(framed), ec);
  if (ec) co_return std::unexpected(osError("write", ec));
  BufferedReader r(s, 2 + 65535);
  const bool gotLength = co_await r.fill(2, ec);
  if (!gotLength) co_return std::unexpected(osError("read", ec));
  // High byte first: 0x01 0x2c is 300, and the next fill waits for 302 bytes because the prefix is
  // not consumed.
  const std::size_t len = (static_cast<uint8_t>(r.view()[0]) << 8) | static_cast<uint8_t>(r.view()[1]);
  const bool gotMessage = co_await r.fill(2 + len, ec);
  if (!gotMessage) co_return std::unexpected(osError("read", ec));
  co_return std::string(r.view().substr(2, len));
}

// A dial that the query waiting for it can give up on: it runs as a child of its own that
// owns everything it uses, so it may end after the query (and its transport) are gone; a
// stream that arrives then is closed.
struct PendingDial {
  explicit PendingDial(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  DnsServerOptions o;
  DnsTransportEnv env;
  // Owned copy that env.tuning points to, as the transport's own may be gone before the dial ends.
  Tuning tuning;
  std::optional<Result<std::unique_ptr<Stream>>> result;
  asio::steady_timer wake;  // cancelled when the result is in
  bool abandoned = false;
};

asio::awaitable<Result<std::unique_ptr<Stream>>> dialOnce(const DnsServerOptions& o,
                                                          const DnsTransportEnv& env) {
  if (!o.detour.empty()) {
    Outbound* out = env.outbound(o.detour);
    const Destination server{o.server, o.serverPort};
    auto s = co_await out->dialTcp(server);
    co_return s;
  }
  auto addrs = co_await systemLookup(o.server, false);
  if (!addrs) co_return std::unexpected(addrs.error());
  auto s = co_await dialTcpAddrs(*addrs, o.serverPort, env.tuning->dialTimeout, env.socketMark);
  if (!s) co_return std::unexpected(s.error());
  co_return std::unique_ptr<Stream>(std::move(*s));
}

// Taking the shared_ptr by value keeps the state alive until the dial ends, even with no waiter
// left.
asio::awaitable<void> runDial(std::shared_ptr<PendingDial> p) {
  auto r = co_await dialOnce(p->o, p->env);
  if (p->abandoned) {
    if (r) (*r)->close();
    co_return;
  }
  // Stored before the wake-up, since the waiter judges by the result and not by how its wait
  // ended.
  p->result = std::move(r);
  p->wake.cancel();
}

class UdpTransport final : public DnsTransport {
 public:
  UdpTransport(DnsServerOptions o, DnsTransportEnv env) : o_(std::move(o)), env_(std::move(env)) {
    if (!o_.serverPort) o_.serverPort = 53;
  }

  asio::awaitable<Result<std::string>> exchange(std::string query) override {
    auto ex = co_await asio::this_coro::executor;
    const std::string where = "dns udp " + Destination{o_.server, o_.serverPort}.str();
    std::unique_ptr<PacketConn> viaDetour;
    if (!o_.detour.empty()) {
      Outbound* out = env_.outbound(o_.detour);
      const Destination server{o_.server, o_.serverPort};
      auto pc = co_await out->listenUdp(server);
      if (!pc) co_return std::unexpected(pc.error());
      viaDetour = std::move(*pc);
    }
    asio::ip::udp::socket sock(ex);
    std::error_code ec;
    if (!viaDetour) {
      auto addrs = co_await systemLookup(o_.server, true);
      if (!addrs) co_return std::unexpected(addrs.error());
      const asio::ip::udp::endpoint ep(addrs->front(), o_.serverPort);
      sock.open(ep.protocol(), ec);
      if (!ec) ec = markSocket(sock.native_handle(), env_.socketMark);
      // A connected UDP socket takes datagrams from this endpoint alone and needs no address on
      // send. The mark is set before, so that it already holds when the route is chosen.
      if (!ec) sock.connect(ep, ec);
      if (ec) co_return std::unexpected(osError(where, ec));
    }
    auto entry = env_.sessions->add([&] {
      std::error_code ignored;
      sock.close(ignored);
      if (viaDetour) viaDetour->close();
    });
    // The callback refers to sock and viaDetour, which are declared earlier and so outlive both
    // the deadline and the session entry.
    Deadline deadline(ex, env_.tuning->dnsTimeout, [&] {
      std::error_code ignored;
      sock.close(ignored);
      if (viaDetour) viaDetour->close();
    });
    if (viaDetour) {
      const Destination server{o_.server, o_.serverPort};
      co_await viaDetour->writeTo(asio::buffer(query), server, ec);
    } else {
      co_await sock.async_send(asio::buffer(query), asio::redirect_error(asio::use_awaitable, ec));
    }
    std::string resp(65535, '\0');
    // Skip stray datagrams whose id does not match.
    while (!ec) {
      std::size_t n = 0;
      if (viaDetour) {
        Destination from;
        n = co_await viaDetour->readFrom(asio::buffer(resp), from, ec);
      } else {
        n = co_await sock.async_receive(asio::buffer(resp), asio::redirect_error(asio::use_awaitable, ec));
      }
      // A datagram under two bytes has no full id; without the length check, stale bytes in the
      // reused buffer would be compared.
      if (!ec && n >= 2 && resp[0] == query[0] && resp[1] == query[1]) {
        resp.resize(n);
        break;
      }
    }
    if (ec) {
      // Closing the socket shows up as an ordinary socket error, so the deadline is asked whether
      // this was a timeout.
      co_return std::unexpected(deadline.fired() ? Error{where + ": i/o timeout"} : osError(where, ec));
    }
    auto msg = dns::parseMessage(resp);
    if (msg && msg->truncated()) {
      // Too big for a datagram: ask again over TCP.
      DnsServerOptions tcp = o_;
      tcp.type = "tcp";
      // The TCP exchange starts a dnsTimeout of its own, so with 5 seconds set such a query can
      // take about 10 in all.
      auto t = makeTcpTransport(tcp, env_);
      if (t) co_return co_await (*t)->exchange(std::move(query));
    }
    co_return resp;
  }

 private:
  DnsServerOptions o_;
  DnsTransportEnv env_;
};

class TcpTransport final : public DnsTransport {
 public:
  TcpTransport(DnsServerOptions o, DnsTransportEnv env) : o_(std::move(o)), env_(std::move(env)) {}

  asio::awaitable<Result<std::string>> exchange(std::string query) override {
    auto ex = co_await asio::this_coro::executor;
    const uint16_t port = o_.serverPort ? o_.serverPort : 53;
    const std::string where = "dns tcp " + Destination{o_.server, port}.str();
    // One instant limits dial and exchange together: with a dnsTimeout of 5 seconds, a dial of 2
    // leaves 3 for the answer.
    const auto until = std::chrono::steady_clock::now() + env_.tuning->dnsTimeout;
    auto s = co_await dialDnsServer(o_, env_, 53, until);
    if (!s) co_return fail(where + ": " + s.error().text);
    Stream& stream = **s;
    auto entry = env_.sessions->add([&] { stream.close(); });
    Deadline deadline(ex, until - std::chrono::steady_clock::now(), [&] { stream.close(); });
    auto resp = co_await exchangeFramed(stream, query);
    stream.close();
    if (!resp && deadline.fired()) co_return fail(where + ": i/o timeout");
    co_return resp;
  }

 private:
  DnsServerOptions o_;
  DnsTransportEnv env_;
};

class LocalTransport final : public DnsTransport {
 public:
  asio::awaitable<Result<std::string>> exchange(std::string query) override {
    auto msg = dns::parseMessage(query);
    if (!msg || msg->questions.size() != 1) co_return fail("malformed DNS query");
    const auto& q = msg->questions.front();
    if (q.type != dns::kTypeA && q.type != dns::kTypeAAAA) {
      co_return dns::buildResponse(*msg, dns::kRcodeNoError, {}, 60);
    }
    auto addrs = co_await systemLookup(q.name, q.type == dns::kTypeA);
    // Any lookup failure is reported as a name that does not exist. The response has no record to
    // carry a TTL, and DnsClient keeps such an answer for 10 seconds.
    if (!addrs) co_return dns::buildResponse(*msg, dns::kRcodeNxDomain, {}, 0);
    // For AAAA the lookup may return IPv4 addresses; buildResponse drops those that do not fit the
    // type, which leaves an empty success.
    co_return dns::buildResponse(*msg, dns::kRcodeNoError, *addrs, 60);
  }
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<Stream>>> dialDnsServer(
    const DnsServerOptions& o, const DnsTransportEnv& env, uint16_t defaultPort,
    std::chrono::steady_clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  if (env.sessions->closed()) co_return fail("closed");
  auto p = std::make_shared<PendingDial>(ex);
  p->o = o;
  p->o.serverPort = o.serverPort ? o.serverPort : defaultPort;
  p->tuning = *env.tuning;
  p->env = env;
  // The copied env still points to the caller's tuning and must be turned to the copy in p.
  p->env.tuning = &p->tuning;
  asio::co_spawn(ex, runDial(p), asio::detached);
  auto entry = env.sessions->add([&p] { p->wake.cancel(); });
  // Set before the wait starts, because changing the expiry cancels a wait in progress.
  p->wake.expires_at(until);
  std::error_code ec;
  co_await p->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Checked before anything else: a result that came in at the same moment as the timeout is still
  // used.
  if (p->result) co_return std::move(*p->result);
  // From here runDial() is left with the stream and closes it on arrival.
  p->abandoned = true;
  co_return fail(env.sessions->closed() ? "closed" : "i/o timeout");
}

// The port may be left out; a 0 is later replaced by the transport's default.
void readDnsServerAddress(Fields& f, DnsServerOptions& o) {
  o.server = f.str("server", true);
  o.serverPort = f.port("server_port", false);
  o.detour = f.str("detour");
}

void readLocalDnsOptions(Fields&, DnsServerOptions&) {}

Result<std::unique_ptr<DnsTransport>> makeUdpTransport(const DnsServerOptions& o,
                                                       const DnsTransportEnv& env) {
  return std::make_unique<UdpTransport>(o, env);
}

Result<std::unique_ptr<DnsTransport>> makeTcpTransport(const DnsServerOptions& o,
                                                       const DnsTransportEnv& env) {
  return std::make_unique<TcpTransport>(o, env);
}

Result<std::unique_ptr<DnsTransport>> makeLocalTransport(const DnsServerOptions&,
                                                         const DnsTransportEnv&) {
  return std::make_unique<LocalTransport>();
}

}  // namespace tavrel::core
