// DNS over TLS (length-prefixed messages, as over TCP) and DNS over HTTPS (HTTP/1.1 POST of
// application/dns-message). Both keep one connection open between queries; a query that
// finds it taken by another opens its own.
#include <algorithm>

#include "core/dns/transports.h"
#include "core/net/deadline.h"
#include "core/net/errors.h"
#include "core/net/http1.h"
#include "core/net/reader.h"
#include "core/net/tls_stream.h"
#include "core/option/fields.h"
#include "core/sessions.h"

namespace tavrel::core {
namespace {

constexpr std::size_t kMaxMessage = 65535;
constexpr std::size_t kMaxHeader = 16 * 1024;

// One TLS connection with its buffer. The reader reads from *tls, so tls must be declared first:
// members are built in order and destroyed in reverse. The buffer limit covers a full header plus
// the largest framed message, 16384 + 65535 + 2 = 81921 bytes.
struct Conn {
  explicit Conn(std::unique_ptr<TlsStream> s)
      : tls(std::move(s)), reader(*tls, kMaxHeader + kMaxMessage + 2) {}
  std::unique_ptr<TlsStream> tls;
  BufferedReader reader;
  bool keep = true;  // false once the server said it closes the connection
};

// The half both transports share: it takes the idle connection or opens one, lets roundTrip() do
// the protocol, and keeps the connection if it can serve again.
class SecureTransport : public DnsTransport {
 public:
  SecureTransport(DnsServerOptions o, DnsTransportEnv env, uint16_t defaultPort, std::string alpn)
      : o_(std::move(o)), env_(std::move(env)), tuning_(*env_.tuning) {
    if (!o_.serverPort) o_.serverPort = defaultPort;
    // A dial may not outlast the query it serves.
    tuning_.dialTimeout = std::min(tuning_.dialTimeout, tuning_.dnsTimeout);
    // env_ now points into this object, so that dials see the shortened timeout; a copied or moved
    // object would still point at the old one.
    env_.tuning = &tuning_;
    tls_.serverName = o_.tls.serverName.empty() ? o_.server : o_.tls.serverName;
    tls_.alpn = std::move(alpn);
    tls_.insecure = o_.tls.insecure;
    tls_.pin = o_.tls.certificatePinSha256;
    tls_.caFile = tuning_.caFile;
    where_ = "dns " + o_.type + " " + Destination{o_.server, o_.serverPort}.str();
  }

  asio::awaitable<Result<std::string>> exchange(std::string query) override {
    auto ex = co_await asio::this_coro::executor;
    if (env_.sessions->closed()) co_return fail(where_ + ": closed");
    // The stream in use, for the session entry and the deadline to close. It is declared before
    // them because both work through a reference to it and must go first.
    Stream* current = nullptr;
    auto closeCurrent = [&current] {
      if (current) current->close();
    };
    auto entry = env_.sessions->add(closeCurrent);
    // The dial is bounded by the same instant; the deadline closes what is in use after it.
    const auto until = std::chrono::steady_clock::now() + tuning_.dnsTimeout;
    Deadline deadline(ex, tuning_.dnsTimeout, closeCurrent);
    // The kept connection may have been closed by the server meanwhile: then one more try on
    // a fresh one.
    for (int attempt = 0;; ++attempt) {
      // Moving the connection out leaves idle_ empty, so a query that runs meanwhile opens its own
      // and does not share this one.
      std::unique_ptr<Conn> conn = std::move(idle_);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto raw = co_await dialDnsServer(o_, env_, o_.serverPort, until);
        if (!raw) co_return fail(where_ + ": " + raw.error().text);
        // While dialling, current is null and the deadline has nothing to close, so an expiry
        // during that time must be caught here, before the handshake starts.
        if (deadline.fired()) co_return fail(where_ + ": i/o timeout");
        current = raw->get();
        auto tls = co_await TlsStream::connect(std::move(*raw), tls_);
        // connect() has taken the stream over and may have destroyed it, so the pointer must not
        // stay set.
        current = nullptr;
        if (!tls && deadline.fired()) co_return fail(where_ + ": i/o timeout");
        if (!tls) co_return fail(where_ + ": " + tls.error().text);
        conn = std::make_unique<Conn>(std::move(*tls));
      }
      current = conn->tls.get();
      auto resp = co_await roundTrip(*conn, query);
      current = nullptr;
      if (resp) {
        // A single connection is kept: of two queries that end together, the second finds the slot
        // taken and drops its own. After close() nothing is stored again.
        if (conn->keep && !idle_ && !closed_) idle_ = std::move(conn);
        co_return resp;
      }
      if (deadline.fired()) co_return fail(where_ + ": i/o timeout");
      if (!reused || attempt > 0) co_return fail(where_ + ": " + resp.error().text);
    }
  }

  void close() override {
    // Keeps a query still in flight from putting its connection back; that connection is closed
    // through its session entry, not here.
    closed_ = true;
    if (idle_) idle_->tls->close();
    idle_.reset();
  }

 protected:
  // Sends one query on c and returns its answer. After an error exchange() drops c, so an
  // implementation need not leave it usable.
  virtual asio::awaitable<Result<std::string>> roundTrip(Conn& c, const std::string& query) = 0;

  DnsServerOptions o_;
  DnsTransportEnv env_;
  Tuning tuning_;
  TlsClientOptions tls_;
  std::string where_;
  std::unique_ptr<Conn> idle_;
  bool closed_ = false;
};

class TlsTransport final : public SecureTransport {
 public:
  TlsTransport(DnsServerOptions o, DnsTransportEnv env) : SecureTransport(std::move(o), std::move(env), 853, "dot") {}

 protected:
  asio::awaitable<Result<std::string>> roundTrip(Conn& c, const std::string& query) override {
    // The id takes two bytes, and the length prefix can express at most 65535.
    if (query.size() < 2 || query.size() > kMaxMessage) co_return fail("malformed DNS query");
    std::string framed;
    framed.push_back(static_cast<char>(query.size() >> 8));
    framed.push_back(static_cast<char>(query.size() & 0xff));
    framed += query;
    std::error_code ec;
    co_await c.tls->write(asio::buffer(framed), ec);
    if (ec) co_return std::unexpected(osError("write", ec));
    // Skip answers to earlier queries that timed out on this connection.
    for (;;) {
      const bool gotLength = co_await c.reader.fill(2, ec);
      if (!gotLength) co_return std::unexpected(osError("read", ec));
      const std::size_t len = (static_cast<uint8_t>(c.reader.view()[0]) << 8) | static_cast<uint8_t>(c.reader.view()[1]);
      // The prefix is still in the buffer, so the target counts it: for a 300-byte answer fill
      // waits for 302 bytes. Bytes beyond that stay buffered for the next message.
      const bool gotBody = co_await c.reader.fill(2 + len, ec);
      if (!gotBody) co_return std::unexpected(osError("read", ec));
      std::string resp(c.reader.view().substr(2, len));
      c.reader.consume(2 + len);
      if (resp.size() >= 2 && resp[0] == query[0] && resp[1] == query[1]) co_return resp;
    }
  }
};

class HttpsTransport final : public SecureTransport {
 public:
  HttpsTransport(DnsServerOptions o, DnsTransportEnv env) : SecureTransport(std::move(o), std::move(env), 443, "http/1.1") {
    const std::string& name = tls_.serverName;
    // An IPv6 literal needs brackets in Host, or its colons would read as a port separator. Port
    // 443 is the https default and is left out.
    host_ = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    if (o_.serverPort != 443) host_ += ":" + std::to_string(o_.serverPort);
  }

 protected:
  asio::awaitable<Result<std::string>> roundTrip(Conn& c, const std::string& query) override {
    std::string req = "POST " + o_.path + " HTTP/1.1\r\nHost: " + host_ +
                      "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\n"
                      "Content-Length: " + std::to_string(query.size()) + "\r\n\r\n";
    req += query;
    std::error_code ec;
    co_await c.tls->write(asio::buffer(req), ec);
    if (ec) co_return std::unexpected(osError("write", ec));

    http1::Parser parser(http1::Parser::Type::Response, kMaxHeader);
    std::string body;
    for (;;) {
      auto used = parser.feed(c.reader.view(), &body);
      if (!used) co_return fail(used.error().text);
      c.reader.consume(*used);
      // Checked after each feed, so an endless body is stopped early and not gathered until the
      // deadline.
      if (body.size() > kMaxMessage) co_return fail("HTTP response too large");
      if (parser.done()) break;
      if (c.reader.size() > 0) continue;  // the head ended inside what was read
      const bool more = co_await c.reader.fillMore(ec);
      if (more) continue;
      // A body delimited by the end of the connection ends here.
      if (ec == asio::error::eof && parser.finish()) break;
      co_return std::unexpected(osError("read", ec));
    }
    // Copied out because the parser ends with this call, while exchange() decides afterwards
    // whether to keep the connection.
    c.keep = parser.head().keepAlive;
    const int status = parser.head().status;
    // An error status counts as a failed round trip, so on a kept connection the query is sent
    // once more.
    if (status != 200) co_return fail("HTTP status " + std::to_string(status));
    co_return body;
  }

 private:
  std::string host_;
};

}  // namespace

void readTlsDnsOptions(Fields& f, DnsServerOptions& o) {
  readDnsServerAddress(f, o);
  o.tls = f.tls("tls");
}

void readHttpsDnsOptions(Fields& f, DnsServerOptions& o) {
  readDnsServerAddress(f, o);
  if (f.has("path")) o.path = f.str("path");
  if (!o.path.starts_with("/")) readFail(f.at("path"), "must begin with \"/\"");
  o.tls = f.tls("tls");
}

Result<std::unique_ptr<DnsTransport>> makeTlsTransport(const DnsServerOptions& o, const DnsTransportEnv& env) {
  return std::make_unique<TlsTransport>(o, env);
}

Result<std::unique_ptr<DnsTransport>> makeHttpsTransport(const DnsServerOptions& o,
                                                         const DnsTransportEnv& env) {
  return std::make_unique<HttpsTransport>(o, env);
}

}  // namespace tavrel::core
