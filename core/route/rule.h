// One routing rule, compiled from its options when the instance is created.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/option/options.h"
#include "core/outbound.h"
#include "core/route/matcher.h"
#include "core/tracker.h"

namespace tavrel::core {

class Rule {
 public:
  // `outbound` is resolved by the caller from the rule's tag (null unless action is Route).
  Rule(const RouteRuleOptions& o, Outbound* outbound);

  RuleAction action() const { return action_; }
  Outbound* outbound() const { return outbound_; }
  const std::string& text() const { return text_; }
  std::chrono::milliseconds sniffTimeout() const { return sniffTimeout_; }

  // Every condition present must hold; domain and domain_suffix count as one condition.
  // `host` is the name to match (sniffed or destination, lower case, may be empty), `ip` the
  // destination address when it is a literal.
  bool matches(const InboundMetadata& md, std::string_view host, const std::optional<Addr128>& ip) const;

 private:
  RuleAction action_;
  Outbound* outbound_;
  std::string text_;
  std::chrono::milliseconds sniffTimeout_;
  std::vector<std::string> inbound_;
  bool tcp_ = true, udp_ = true;
  std::vector<std::string> protocol_;
  DomainMatcher domains_;
  CidrMatcher cidrs_;
  bool hasCidr_ = false;
  std::optional<bool> ipIsPrivate_;
  std::vector<uint16_t> ports_;
};

}  // namespace tavrel::core
