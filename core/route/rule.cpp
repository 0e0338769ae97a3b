/*
 * Turns a rule's options into matchers once, then tests connections against them. The constructor
 * fills the domain and address matchers, and matches() only reads what it built. The conditions
 * are checked one after another and the first that fails ends the test, so a condition left out of
 * the options cannot reject a connection.
 */
#include "core/route/rule.h"

#include <algorithm>

namespace tavrel::core {

Rule::Rule(const RouteRuleOptions& o, Outbound* outbound)
    : action_(o.action), outbound_(outbound), text_(o.text), sniffTimeout_(o.sniffTimeout),
      inbound_(o.inbound), protocol_(o.protocol), cidrs_(o.ipCidr), hasCidr_(!o.ipCidr.empty()),
      ipIsPrivate_(o.ipIsPrivate), ports_(o.port) {
  // An empty list leaves both networks allowed, while a list of just "udp" turns tcp_ off.
  if (!o.network.empty()) {
    tcp_ = std::find(o.network.begin(), o.network.end(), "tcp") != o.network.end();
    udp_ = std::find(o.network.begin(), o.network.end(), "udp") != o.network.end();
  }
  for (const auto& d : o.domain) domains_.addExact(d);
  for (const auto& s : o.domainSuffix) domains_.addSuffix(s);
}

bool Rule::matches(const InboundMetadata& md, std::string_view host,
                   const std::optional<Addr128>& ip) const {
  if (!inbound_.empty() &&
      std::find(inbound_.begin(), inbound_.end(), md.inbound) == inbound_.end()) {
    return false;
  }
  if (!(md.network == "udp" ? udp_ : tcp_)) return false;
  if (!protocol_.empty() &&
      std::find(protocol_.begin(), protocol_.end(), md.protocol) == protocol_.end()) {
    return false;
  }
  if (!ports_.empty() &&
      std::find(ports_.begin(), ports_.end(), md.destination.port) == ports_.end()) {
    return false;
  }
  if (!domains_.empty() && (host.empty() || !domains_.match(host))) return false;
  // A destination given by name never matches an address condition.
  if (hasCidr_ && (!ip || !cidrs_.contains(*ip))) return false;
  // A destination without a literal address fails here whichever value the option has, so false
  // means "a known, non-private address".
  if (ipIsPrivate_ && (!ip || isPrivateAddr(*ip) != *ipIsPrivate_)) return false;
  return true;
}

}  // namespace tavrel::core
