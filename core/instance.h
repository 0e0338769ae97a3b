// A running proxy core: the inbounds, outbounds, DNS client and router of one document, on
// one thread of its own. Created in a context; cancelling the context stops its work, and
// close() releases everything (listeners, sockets, timers, the thread).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/link.h"
#include "core/log.h"
#include "core/option/options.h"
#include "core/outbound.h"
#include "core/result.h"
#include "core/tracker.h"
#include "core/tuning.h"

namespace tavrel::core {

class Router;

class Instance {
 public:
  // Lines go to `logSink` as the document's "log" object says (level, timestamp, disabled);
  // without a sink, to standard error.
  static Result<std::unique_ptr<Instance>> create(std::shared_ptr<Context> ctx, const Options& options,
                                                  Tuning tuning = {},
                                                  std::shared_ptr<LogSink> logSink = nullptr);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Before start(). Trackers are called on the instance's thread.
  void addTracker(std::shared_ptr<ConnectionTracker> tracker);
  // Before start(). Outbounds that hold a link to a server report here, on the instance's
  // thread, when it has failed for a while and when it answers again.
  void onLinkChange(LinkListener listener);
  // After start(), from another thread: makes outbound `tag` reach its server (for a
  // Hysteria2 outbound: the QUIC handshake and the authentication), waiting at most `limit`.
  // An unknown tag, or one with nothing to check, is up.
  LinkReport checkLink(std::string_view tag, std::chrono::milliseconds limit);
  // Any thread: the machine's network changed, or (`wake`) it woke from sleep. Outbounds with
  // a link to a server replace a connection that cannot work any more at once. The instance
  // watches the system's own change messages itself; this is for what it cannot see (sleep).
  void networkChanged(bool wake);
  // Binds every inbound and begins routing. An error carries the system's text.
  Status start();
  // Idempotent; waits for the instance's thread to end.
  void close();

  Outbound* outbound(std::string_view tag) const;
  const std::vector<std::shared_ptr<Outbound>>& outbounds() const;
  // The route decision for a destination as the router would take it (no sniffing, no
  // dialing). For diagnostics and tests.
  std::string routeFor(const InboundMetadata& md) const;
  Router& router();
  const Logger& logger() const;

 private:
  struct State;
  explicit Instance(std::shared_ptr<State> s);

  std::shared_ptr<State> s_;
};

}  // namespace tavrel::core
