#include "core/instance.h"

#include <future>
#include <map>

#include "core/dns/client.h"
#include "core/inbound/inbound.h"
#include "core/net/netwatch.h"
#include "core/registry.h"
#include "core/route/router.h"
#include "core/sessions.h"
#include "core/tun/routes.h"

namespace tavrel::core {

struct Instance::State {
  // Runs on the instance's thread (or on the caller's, when the loop never ran): closes
  // every listener and session so that every coroutine ends and the loop runs dry.
  void shutdown() {
    if (shutDown.exchange(true)) return;
    if (watch) watch->close();
    for (auto& in : inbounds) in->close();
    sessions.closeAll();
    for (auto& out : outbounds) out->close();
    dns->close();
    work.reset();
  }

  std::shared_ptr<Context> ctx;
  uint64_t cancelHook = 0;
  Tuning tuning;
  Logger log;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Sessions sessions;
  std::unique_ptr<DnsClient> dns;
  std::unique_ptr<Resolver> domainResolver;
  std::vector<std::shared_ptr<Outbound>> outbounds;
  std::map<std::string, Outbound*, std::less<>> byTag;
  std::unique_ptr<Router> router;
  std::vector<std::unique_ptr<Inbound>> inbounds;
  // Outbounds hold this; onLinkChange fills it in before the thread starts.
  std::shared_ptr<LinkListener> links = std::make_shared<LinkListener>();
  std::vector<LinkWatched*> watched;
  std::shared_ptr<NetworkWatch> watch;  // while some outbound holds a link
  std::thread thread;
  std::mutex mu;  // guards started/closed against concurrent close() and cancel
  bool started = false;
  bool closed = false;
  std::atomic<bool> shutDown{false};
};

Result<std::unique_ptr<Instance>> Instance::create(std::shared_ptr<Context> ctx, const Options& o,
                                                   Tuning tuning, std::shared_ptr<LogSink> logSink) {
  const Registry* reg = ctx ? ctx->registry() : nullptr;
  if (!reg) return fail("no protocol registry in the context");
  if (ctx->cancelled()) return fail("context cancelled");
  auto s = std::make_shared<State>();
  s->ctx = ctx;
  s->tuning = tuning;
  s->log = Logger::forOptions(o.log, std::move(logSink));
  const auto ex = s->io.get_executor();
  State* st = s.get();
  const auto findOutbound = [st](std::string_view tag) -> Outbound* {
    auto it = st->byTag.find(tag);
    return it == st->byTag.end() ? nullptr : it->second;
  };

  // With the TUN's routes up, the core's own sockets carry the mark that routes them around
  // the interface.
  uint32_t socketMark = 0;
  for (const auto& in : o.inbounds) {
    const auto* t = std::get_if<TunInboundOptions>(&in.body);
    if (t && t->autoRoute && o.route.autoDetectInterface) socketMark = tun::kSocketMark;
  }

  // DNS first: outbounds resolve names through it.
  DnsTransportEnv dnsEnv{ex, findOutbound, &s->sessions, &s->tuning, s->log, socketMark};
  std::vector<DnsClient::Server> servers;
  for (const auto& so : o.dns.servers) {
    const auto* type = reg->dnsTransport(so.type);
    if (!type) return fail("dns server " + so.tag + ": unknown type \"" + so.type + "\"");
    auto t = type->make(so, dnsEnv);
    if (!t) return fail("dns server " + so.tag + ": " + t.error().text);
    servers.push_back({so.tag, std::move(*t)});
  }
  s->dns = std::make_unique<DnsClient>(o.dns, std::move(servers));
  Resolver* resolver = s->dns.get();
  if (!o.route.defaultDomainResolver.empty()) {
    s->domainResolver = s->dns->fixed(o.route.defaultDomainResolver);
    resolver = s->domainResolver.get();
  }

  OutboundEnv outEnv{ex, resolver, findOutbound, &s->sessions, &s->tuning, s->log, socketMark};
  for (const auto& oo : o.outbounds) {
    const auto* type = reg->outbound(oo.type);
    if (!type) return fail("outbound " + oo.tag + ": unknown type \"" + oo.type + "\"");
    auto out = type->make(oo, outEnv);
    if (!out) return fail("outbound " + oo.tag + ": " + out.error().text);
    if (auto* watched = dynamic_cast<LinkWatched*>(out->get())) {
      watched->setLinkListener(s->links);
      s->watched.push_back(watched);
    }
    s->byTag[oo.tag] = out->get();
    s->outbounds.push_back(std::move(*out));
  }
  if (s->outbounds.empty()) {
    OutboundOptions direct{"direct", "direct", DirectOutboundOptions{}};
    const auto* type = reg->outbound("direct");
    if (!type) return fail("no outbound to route to");
    auto out = type->make(direct, outEnv);
    if (!out) return std::unexpected(out.error());
    s->byTag["direct"] = out->get();
    s->outbounds.push_back(std::move(*out));
  }
  Outbound* final = o.route.final.empty() ? s->outbounds.front().get() : findOutbound(o.route.final);
  if (!final) return fail("route.final: outbound \"" + o.route.final + "\" not found");
  s->router = std::make_unique<Router>(o.route, findOutbound, final, s->dns.get(), s->sessions, s->tuning,
                                       s->log);

  InboundEnv inEnv{ex, s->router.get(), &s->sessions, &s->tuning, s->log, {}};
  for (const auto& oo : o.outbounds) {
    if (const auto* h = std::get_if<Hysteria2OutboundOptions>(&oo.body)) inEnv.serverAddresses.push_back(h->server);
  }
  for (const auto& io : o.inbounds) {
    const auto* type = reg->inbound(io.type);
    if (!type) return fail("inbound " + io.tag + ": unknown type \"" + io.type + "\"");
    auto in = type->make(io, inEnv);
    if (!in) return fail("inbound " + io.tag + ": " + in.error().text);
    s->inbounds.push_back(std::move(*in));
  }

  std::weak_ptr<State> weak = s;
  s->cancelHook = ctx->onCancel([weak] {
    // Ends the background work; close() still joins the thread.
    if (auto st = weak.lock()) asio::post(st->io, [raw = st.get()] { raw->shutdown(); });
  });
  return std::unique_ptr<Instance>(new Instance(std::move(s)));
}

Instance::Instance(std::shared_ptr<State> s) : s_(std::move(s)) {}

Instance::~Instance() { close(); }

void Instance::addTracker(std::shared_ptr<ConnectionTracker> tracker) {
  s_->router->addTracker(std::move(tracker));
}

void Instance::onLinkChange(LinkListener listener) { *s_->links = std::move(listener); }

namespace {
// A named coroutine rather than a lambda inside co_spawn (see the g++ 12 note in hysteria2).
asio::awaitable<LinkReport> checkOutboundLink(LinkWatched* out) { co_return co_await out->checkLink(); }
}  // namespace

LinkReport Instance::checkLink(std::string_view tag, std::chrono::milliseconds limit) {
  auto* out = dynamic_cast<LinkWatched*>(outbound(tag));
  if (!out) return LinkReport{std::string(tag), true, LinkFault::None, {}};
  {
    std::lock_guard lock(s_->mu);
    if (!s_->started || s_->closed) return LinkReport{std::string(tag), false, LinkFault::Unreachable, "instance not running"};
  }
  auto fut = asio::co_spawn(s_->io, checkOutboundLink(out), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) {
    // The attempt goes on in the background and ends with the instance.
    return LinkReport{std::string(tag), false, LinkFault::Unreachable,
                      "no answer from the server within " + std::to_string(limit.count()) + " ms"};
  }
  try {
    return fut.get();
  } catch (const std::exception& e) {
    return LinkReport{std::string(tag), false, LinkFault::Unreachable, e.what()};
  }
}

void Instance::networkChanged(bool wake) {
  asio::post(s_->io, [st = s_.get(), wake] {
    if (st->shutDown) return;
    for (auto* out : st->watched) out->networkChanged(wake);
  });
}

Status Instance::start() {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return fail("instance closed");
  if (s_->started) return fail("instance already started");
  if (s_->ctx->cancelled()) return fail("context cancelled");
  for (std::size_t i = 0; i < s_->inbounds.size(); ++i) {
    auto st = s_->inbounds[i]->start();
    if (!st) {
      for (std::size_t k = 0; k < i; ++k) s_->inbounds[k]->close();
      return st;
    }
  }
  if (!s_->watched.empty()) {
    State* st = s_.get();
    auto watch = NetworkWatch::start(st->io.get_executor(), [st] {
      if (st->shutDown) return;
      st->log.debug([] { return std::string("the network changed"); });
      for (auto* out : st->watched) out->networkChanged(false);
    });
    if (watch) {
      st->watch = std::move(*watch);
    } else {
      // Links still recover, only later: when a connection's own time-outs notice.
      st->log.warn([&] { return watch.error().text; });
    }
  }
  s_->started = true;
  s_->thread = std::thread([st = s_.get()] { st->io.run(); });
  return {};
}

void Instance::close() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
  }
  s_->ctx->removeOnCancel(s_->cancelHook);
  State* st = s_.get();
  if (!st->thread.joinable()) {
    // The loop never ran: let what was spawned start, then end it here.
    st->io.restart();
    st->io.poll();
    st->shutdown();
    st->io.restart();
    while (st->io.poll() > 0) {
    }
    return;
  }
  asio::post(st->io, [st] { st->shutdown(); });
  // Sessions end as their sockets fail; wait a bounded time for the loop to run dry.
  auto done = std::async(std::launch::async, [st] { st->thread.join(); });
  if (done.wait_for(st->tuning.closeGrace) != std::future_status::ready) {
    // Something did not end: stop the loop. Its unfinished coroutines still refer to the
    // state, so the state is left allocated rather than destroyed under them.
    st->io.stop();
    done.wait();
    new std::shared_ptr<State>(s_);
  }
}

Outbound* Instance::outbound(std::string_view tag) const {
  auto it = s_->byTag.find(tag);
  return it == s_->byTag.end() ? nullptr : it->second;
}

const std::vector<std::shared_ptr<Outbound>>& Instance::outbounds() const { return s_->outbounds; }

Router& Instance::router() { return *s_->router; }

const Logger& Instance::logger() const { return s_->log; }

std::string Instance::routeFor(const InboundMetadata& md) const {
  auto d = s_->router->match(md);
  return d.outbound ? d.outbound->tag() : std::string();
}

}  // namespace tavrel::core
