#include "core/outbound/group.h"

#include <limits>

#include "core/inbound/http.h"
#include "core/net/deadline.h"
#include "core/net/reader.h"
#include "core/sessions.h"

namespace tavrel::core {
namespace {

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

  Outbound* member() const { return env_.outbound(members_[selected_]); }

  bool select(std::string_view tag) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i] == tag) {
        selected_ = i;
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
  std::size_t selected_ = 0;
};

class Selector final : public Group {
 public:
  Selector(const OutboundOptions& o, const OutboundEnv& env, const SelectorOutboundOptions& s)
      : Group(o, env, s.outbounds) {
    if (!s.defaultTag.empty()) select(s.defaultTag);
  }
};

class UrlTest final : public Group {
 public:
  UrlTest(const OutboundOptions& o, const OutboundEnv& env, const UrlTestOutboundOptions& u)
      : Group(o, env, u.outbounds), opts_(u), timer_(env.executor) {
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
    while (!stopped_) {
      std::vector<std::chrono::milliseconds> delays(members_.size());
      for (std::size_t i = 0; i < members_.size() && !stopped_; ++i) delays[i] = co_await measure(i);
      std::size_t best = selected_;
      for (std::size_t i = 0; i < delays.size(); ++i) {
        if (delays[i] < delays[best]) best = i;
      }
      if (best != selected_ && delays[best] + opts_.tolerance < delays[selected_]) selected_ = best;
      if (stopped_) break;
      std::error_code ec;
      timer_.expires_after(opts_.interval);
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Time to the status line of a GET of the test address through member `i`; the maximum
  // when it fails.
  asio::awaitable<std::chrono::milliseconds> measure(std::size_t i) {
    constexpr auto kFailed = std::chrono::milliseconds::max();
    auto target = parseAbsoluteTarget(opts_.url);
    Outbound* out = env_.outbound(members_[i]);
    if (!target || !out) co_return kFailed;
    const auto t0 = std::chrono::steady_clock::now();
    auto s = co_await out->dialTcp(target->first);
    if (!s) co_return kFailed;
    Stream& stream = **s;
    auto entry = env_.sessions->add([&stream] { stream.close(); });
    Deadline deadline(env_.executor, std::chrono::seconds(5), [&stream] { stream.close(); });
    const std::string req = "GET " + target->second + " HTTP/1.1\r\nHost: " + target->first.str() +
                            "\r\nConnection: close\r\nUser-Agent: tavrel-core\r\n\r\n";
    std::error_code ec;
    co_await stream.write(asio::buffer(req), ec);
    BufferedReader reader(stream, 4096);
    const std::size_t n = ec ? 0 : co_await reader.fillUntil("\r\n", ec);
    stream.close();
    if (!n || !reader.view().starts_with("HTTP/1.")) co_return kFailed;
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }

  UrlTestOutboundOptions opts_;
  asio::steady_timer timer_;
  Sessions::Entry entry_;
  bool stopped_ = false;
};

}  // namespace

Result<std::shared_ptr<Outbound>> makeSelectorOutbound(const OutboundOptions& o, const OutboundEnv& env) {
  return std::make_shared<Selector>(o, env, std::get<SelectorOutboundOptions>(o.body));
}

Result<std::shared_ptr<Outbound>> makeUrlTestOutbound(const OutboundOptions& o, const OutboundEnv& env) {
  return std::make_shared<UrlTest>(o, env, std::get<UrlTestOutboundOptions>(o.body));
}

Outbound* selectedMember(Outbound& outbound) {
  if (auto* g = dynamic_cast<Group*>(&outbound)) return g->member();
  return &outbound;
}

bool selectMember(Outbound& selector, std::string_view tag) {
  auto* s = dynamic_cast<Selector*>(&selector);
  return s && s->select(tag);
}

}  // namespace tavrel::core
