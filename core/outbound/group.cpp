/*
 * Implements outbounds that forward to one of several others, chosen by an index into a fixed
 * member list. A selector's index changes on request through selectMember; a URL test runs a
 * background loop that times members with measureDelay and moves the index itself. Both share
 * Group, which looks the member up by tag for each dial, so a switch affects later dials and
 * leaves existing connections alone. Options must pass through the matching reader before a
 * factory is called, and a test URL is parsed before its loop may start.
 */
#include "core/outbound/group.h"

#include <atomic>
#include <cctype>
#include <limits>

#include "core/net/deadline.h"
#include "core/net/http1.h"
#include "core/net/reader.h"
#include "core/net/tls_stream.h"
#include "core/option/fields.h"
#include "core/sessions.h"

namespace tavrel::core {
namespace {

constexpr auto kMeasureTimeout = std::chrono::seconds(5);  // handshake and answer, after the dial

// Only s is lowered, so prefix must be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// members_ must not be empty, since index 0 is used from the start; the option readers refuse an
// empty list. The list does not change after construction, so the atomic index is the only state
// shared between threads and relaxed order is enough.
class Group : public Outbound {
 public:
  Group(const OutboundOptions& o, const OutboundEnv& env, std::vector<std::string> members)
      : tag_(o.tag), type_(o.type), env_(env), members_(std::move(members)) {}

  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }

  asio::awaitable<Result<std::unique_ptr<Stream>>> dialTcp(const Destination& to) override {
    co_return co_await member()->dialTcp(to);
  }
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> listenUdp(const Destination& to) override {
    co_return co_await member()->listenUdp(to);
  }

  // May be asked from any thread (diagnostics); changed on the instance's.
  Outbound* member() const { return env_.outbound(members_[selected_.load(std::memory_order_relaxed)]); }

  // An unknown tag returns false and keeps the present choice. If a tag is listed twice, the first
  // position is taken.
  bool select(std::string_view tag) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i] == tag) {
        selected_.store(i, std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }

 protected:
  std::string tag_;
  std::string type_;
  OutboundEnv env_;
  std::vector<std::string> members_;
  std::atomic<std::size_t> selected_{0};
};

class Selector final : public Group {
 public:
  Selector(const OutboundOptions& o, const OutboundEnv& env, const SelectorOutboundOptions& s)
      : Group(o, env, s.outbounds) {
    // Without a default the index stays 0, the first member.
    if (!s.defaultTag.empty()) select(s.defaultTag);
  }
};

class UrlTest final : public Group {
 public:
  UrlTest(const OutboundOptions& o, const OutboundEnv& env, const UrlTestOutboundOptions& u, TestUrl url)
      : Group(o, env, u.outbounds), opts_(u), url_(std::move(url)), timer_(env.executor) {
    // Shutdown through the session list does the same as close(): it sets the flag, then wakes the
    // loop from its wait.
    entry_ = env_.sessions->add([this] {
      stopped_ = true;
      timer_.cancel();
    });
    asio::co_spawn(env_.executor, loop(), asio::detached);
  }

  void close() override {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  // Measures every member once per interval; a new member wins only if it is faster than
  // the current one by more than the tolerance.
  asio::awaitable<void> loop() {
    constexpr auto kFailed = std::chrono::milliseconds::max();
    while (!stopped_) {
      // Unmeasured and failed members hold the largest duration, so they lose to any measured one.
      std::vector<std::chrono::milliseconds> delays(members_.size(), kFailed);
      for (std::size_t i = 0; i < members_.size() && !stopped_; ++i) {
        Outbound* out = env_.outbound(members_[i]);
        if (!out) continue;
        auto d = co_await measureDelay(*out, url_, env_);
        if (d) {
          delays[i] = *d;
        } else {
          env_.log.debug([&] { return "urltest[" + tag_ + "]: " + members_[i] + ": " + d.error().text; });
        }
      }
      const std::size_t current = selected_.load(std::memory_order_relaxed);
      // The search starts from the current member and uses a strict comparison, so a tie, or a
      // round in which all fail, changes nothing.
      std::size_t best = current;
      for (std::size_t i = 0; i < delays.size(); ++i) {
        if (delays[i] < delays[best]) best = i;
      }
      // With a tolerance of 50 ms and the current member at 120 ms, one at 80 ms does not win (130
      // < 120 is false), but one at 60 ms does (110 < 120). If the current member failed, a
      // measured one wins at once.
      if (best != current && delays[best] + opts_.tolerance < delays[current]) {
        selected_.store(best, std::memory_order_relaxed);
        env_.log.info([&] {
          return "urltest[" + tag_ + "]: now " + members_[best] + " (" + std::to_string(delays[best].count()) + " ms)";
        });
      }
      // Needed before arming the timer: a stop during the measurements had no pending wait to
      // cancel, and the loop would otherwise sleep a whole interval first.
      if (stopped_) break;
      std::error_code ec;
      timer_.expires_after(opts_.interval);
      // ec is not examined; whether the wait expired or was cancelled, the loop condition decides
      // what follows.
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  UrlTestOutboundOptions opts_;
  TestUrl url_;
  asio::steady_timer timer_;
  Sessions::Entry entry_;
  bool stopped_ = false;
};

}  // namespace

void readSelectorOptions(Fields& f, OutboundOptions& o) {
  SelectorOutboundOptions s;
  s.outbounds = f.list("outbounds");
  s.defaultTag = f.str("default");
  if (s.outbounds.empty()) readFail(f.at("outbounds"), "missing");
  o.body = s;
}

void readUrlTestOptions(Fields& f, OutboundOptions& o) {
  UrlTestOutboundOptions u;
  u.outbounds = f.list("outbounds");
  u.url = f.str("url", true);
  if (!u.url.starts_with("http://") && !u.url.starts_with("https://")) {
    readFail(f.at("url"), "expected an http:// or https:// address");
  }
  u.interval = f.duration("interval", u.interval, std::chrono::seconds(1), std::chrono::hours(24));
  // The number is in milliseconds, at most 60,000, with the struct's 50 as the fallback.
  u.tolerance = std::chrono::milliseconds(f.uint("tolerance", 60'000, u.tolerance.count()));
  if (u.outbounds.empty()) readFail(f.at("outbounds"), "missing");
  if (u.interval.count() <= 0) readFail(f.at("interval"), "must be positive");
  o.body = u;
}

Result<std::shared_ptr<Outbound>> makeSelectorOutbound(const OutboundOptions& o, const OutboundEnv& env) {
  return std::make_shared<Selector>(o, env, std::get<SelectorOutboundOptions>(o.body));
}

Result<std::shared_ptr<Outbound>> makeUrlTestOutbound(const OutboundOptions& o, const OutboundEnv& env) {
  const auto& u = std::get<UrlTestOutboundOptions>(o.body);
  // Parsed first because the UrlTest constructor already starts the measuring loop; a bad address
  // ends here with no task running.
  auto url = parseTestUrl(u.url);
  if (!url) return std::unexpected(url.error());
  return std::make_shared<UrlTest>(o, env, u, std::move(*url));
}

Result<TestUrl> parseTestUrl(std::string_view url) {
  TestUrl t;
  std::string_view rest;
  if (startsWithNoCase(url, "https://")) {
    t.tls = true;
    rest = url.substr(8);
  } else if (startsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return fail("test address \"" + std::string(url) + "\": expected http:// or https://");
  }
  // The authority ends at the first of these characters, so an "@" later in the path or query is
  // not taken for user information.
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const uint16_t defaultPort = t.tls ? 443 : 80;
  auto to = http1::parseAuthority(authority, defaultPort);
  if (!to) return fail("test address \"" + std::string(url) + "\": " + to.error().text);
  t.to = std::move(*to);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  path = path.substr(0, path.find('#'));
  t.path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  t.host = t.to.str();
  // The Host header omits a default port. Cutting at the last colon leaves those inside an IPv6
  // address in place.
  if (t.to.port == defaultPort) t.host.resize(t.host.rfind(':'));
  return t;
}

asio::awaitable<Result<std::chrono::milliseconds>> measureDelay(Outbound& via, const TestUrl& url,
                                                                const OutboundEnv& env) {
  auto ex = co_await asio::this_coro::executor;
  // The clock starts before the dial, so the result covers connecting, the TLS handshake if there
  // is one, and the wait for the response head.
  const auto t0 = std::chrono::steady_clock::now();
  auto dialed = co_await via.dialTcp(url.to);
  if (!dialed) co_return std::unexpected(dialed.error());
  std::unique_ptr<Stream> stream = std::move(*dialed);
  // What the deadline and shutdown close: the stream in use at the moment.
  Stream* current = stream.get();
  const auto closeCurrent = [&current] {
    if (current) current->close();
  };
  // entry and deadline are declared after current, which their callback refers to, so they are
  // destroyed before it.
  auto entry = env.sessions->add(closeCurrent);
  Deadline deadline(ex, kMeasureTimeout, closeCurrent);
  if (url.tls) {
    TlsClientOptions cfg;
    cfg.serverName = url.to.host;
    // The request below is written as HTTP/1.1 text, so no other protocol may be negotiated.
    cfg.alpn = "http/1.1";
    cfg.caFile = env.tuning->caFile;
    auto tls = co_await TlsStream::connect(std::move(stream), std::move(cfg));
    current = nullptr;  // the inner stream is gone with a failed handshake
    if (!tls) co_return fail(deadline.fired() ? std::string("i/o timeout") : tls.error().text);
    stream = std::move(*tls);
    current = stream.get();
  }
  const std::string req = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host +
                          "\r\nConnection: close\r\nUser-Agent: tavrel-core\r\n\r\n";
  std::error_code ec;
  co_await stream->write(asio::buffer(req), ec);
  BufferedReader reader(*stream, 4096);
  http1::Parser answer(http1::Parser::Type::Response);
  Status parsed;
  // Stops once the head is complete; the body is not read and the status is not examined, so a 404
  // counts as an answer too. A failed write skips the loop, and its error is reported below.
  while (!ec && !answer.headDone()) {
    const bool more = co_await reader.fillMore(ec);
    if (!more) break;
    auto used = answer.feed(reader.view());
    if (!used) {
      parsed = std::unexpected(used.error());
      break;
    }
    reader.consume(*used);
  }
  stream->close();
  // Tested first, because a deadline that closes the stream also ends the read early, and the
  // timeout is the real cause.
  if (deadline.fired()) co_return fail("i/o timeout");
  if (!parsed) co_return fail("not an HTTP answer: " + parsed.error().text);
  if (!answer.headDone()) co_return fail(ec ? ec.message() : std::string("no answer"));
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// Goes one level down only: if the chosen member is itself a group, that group is returned. An
// outbound that is no group returns itself.
Outbound* selectedMember(Outbound& outbound) {
  if (auto* g = dynamic_cast<Group*>(&outbound)) return g->member();
  return &outbound;
}

bool selectMember(Outbound& selector, std::string_view tag) {
  // The cast admits only Selector, so a URL test cannot be switched by hand; that case returns
  // false, just like an unknown tag.
  auto* s = dynamic_cast<Selector*>(&selector);
  return s && s->select(tag);
}

}  // namespace tavrel::core
