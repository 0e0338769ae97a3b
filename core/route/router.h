// The router: matches each connection against the rules in document order (sniffing its
// first bytes when a sniff rule is reached), hands it to every tracker, dials the chosen
// outbound and relays. Runs on the instance's thread. Where a routed connection ends, the
// router writes its debug line (inbound, outbound, destination, bytes, duration, why).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/dns/client.h"
#include "core/log.h"
#include "core/option/options.h"
#include "core/route/rule.h"
#include "core/sessions.h"
#include "core/tracker.h"
#include "core/tuning.h"

namespace tavrel::core {

// How the dial of a routed connection ended, for inbounds whose protocol answers the client
// only once the outbound is connected (SOCKS, HTTP CONNECT).
enum class DialOutcome { Connected, Refused, Unreachable, TimedOut, NotAllowed, Failed };
// Writes the inbound's answer for `outcome` to its client; false when that failed.
using DialReply = asio::awaitable<bool> (*)(Stream& client, DialOutcome outcome);

// The outcome a dial error stands for; `out` refused it by design when it is a block.
DialOutcome dialOutcome(const Error& e, const Outbound& out);

class Router {
 public:
  // `find` resolves outbound tags (all exist: the reader checked); `final` is the outbound
  // taken when no rule matches.
  Router(const RouteOptions& o, const std::function<Outbound*(std::string_view)>& find,
         Outbound* final, DnsClient* dns, Sessions& sessions, const Tuning& tuning,
         Logger log = {});

  struct Decision {
    RuleAction action = RuleAction::Route;
    const Rule* rule = nullptr;  // null: the final outbound
    Outbound* outbound = nullptr;
    std::size_t index = 0;  // of the rule, for resuming after a sniff
  };

  // The first rule from `from` on that matches. Sniff rules count only until `md.sniffed`.
  // The destination host must be in lower case (the route entry points make it so).
  Decision match(const InboundMetadata& md, std::size_t from = 0) const;

  void addTracker(std::shared_ptr<ConnectionTracker> t) { trackers_.push_back(std::move(t)); }

  // With `reply`, the client is answered once the dial has ended. A sniff rule needs the
  // client's first bytes, which follow the answer: for a named destination the dial the
  // rules after the sniff choose comes first (and stands unless the sniff changes the
  // choice); for an address the answer is "connected" before the sniff.
  asio::awaitable<void> routeConnection(std::unique_ptr<Stream> conn, InboundMetadata md,
                                        DialReply reply = nullptr);
  asio::awaitable<void> routePacketConnection(std::unique_ptr<PacketConn> conn, InboundMetadata md);

  std::size_t ruleCount() const { return rules_.size(); }

 private:
  asio::awaitable<void> sniff(std::unique_ptr<Stream>& conn, InboundMetadata& md,
                              std::chrono::milliseconds timeout);
  asio::awaitable<void> serveDnsStream(Stream& conn);
  asio::awaitable<void> serveDnsPackets(PacketConn& conn, std::string first, Destination to);
  void dialFailed(const InboundMetadata& md, const Outbound& out, const Error& e) const;

  class RouteLog;

  std::vector<Rule> rules_;
  Outbound* final_;
  DnsClient* dns_;
  Sessions& sessions_;
  const Tuning& tuning_;
  Logger log_;
  std::vector<std::shared_ptr<ConnectionTracker>> trackers_;
};

}  // namespace tavrel::core
