/*
 * Turns configuration text into an Options value in two passes. readOptions parses the JSON and
 * walks its top-level sections; the section readers wrap each object in a Fields, copy the values
 * out and end with done(), which refuses keys that no getter asked for. Inbounds, outbounds and
 * DNS servers get their type-specific part from the reader registered for their type.
 * checkReferences then runs on the complete result, because a tag may be used before the entry
 * that defines it. Failures in these steps throw ReadError, which readOptions turns into an error
 * result.
 */
#include "core/option/reader.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "core/log.h"
#include "core/option/fields.h"
#include "core/registry.h"

namespace tavrel::core {
namespace {

using nlohmann::json;

// Positions count from zero: "dns.rules" and 2 give "dns.rules[2]".
std::string indexed(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// An absent key gives a null pointer, which callers skip so that the defaults stay. raw() also
// marks the key as used, so done() accepts it later.
const json* arrayAt(Fields& f, std::string_view key) {
  const json* v = f.raw(key);
  if (v && !v->is_array()) readFail(f.at(key), "expected an array, got " + describeJsonType(*v));
  return v;
}

std::string lowered(std::string s) {
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char holding a non-ASCII byte can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Entries come back in lower case. An empty one is refused, since an empty text is a suffix of
// every name. list() also takes a lone string, so an error there still carries the index [0].
std::vector<std::string> domains(Fields& f, std::string_view key) {
  auto list = f.list(key);
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto& d = list[i];
    d = lowered(d);
    if (d.empty()) readFail(indexed(f.at(key), i), "empty domain");
  }
  return list;
}

LogOptions readLog(const json& j) {
  Fields f(j, "log");
  LogOptions o;
  // Without the has() test an absent level would overwrite the default "info" with an empty text.
  // The level stays a string; parsing it here only proves that it is known.
  if (f.has("level")) {
    o.level = f.str("level");
    if (!parseLogLevel(o.level)) readFail(f.at("level"), "unknown log level \"" + o.level + "\"");
  }
  o.timestamp = f.boolean("timestamp");
  o.disabled = f.boolean("disabled");
  f.done();
  return o;
}

// The common fields, then the registered type's reader for the rest.
InboundOptions readInbound(const Registry& reg, const json& j, const std::string& path) {
  Fields f(j, path);
  InboundOptions o;
  o.type = f.str("type", true);
  // An inbound may go without a tag; outbounds and DNS servers may not, as other parts of the
  // document refer to them by tag.
  o.tag = f.str("tag");
  const InboundType* type = reg.inbound(o.type);
  if (!type) readFail(path, "unknown inbound type \"" + o.type + "\"");
  if (!type->read) readFail(path, "inbound type \"" + o.type + "\" has no option reader");
  // The type's reader gets the same Fields, so the keys it asks for count as used. done() must
  // come after it, or the type's own keys would be reported as unknown.
  type->read(f, o);
  f.done();
  return o;
}

OutboundOptions readOutbound(const Registry& reg, const json& j, const std::string& path) {
  Fields f(j, path);
  OutboundOptions o;
  o.type = f.str("type", true);
  o.tag = f.str("tag", true);
  const OutboundType* type = reg.outbound(o.type);
  if (!type) readFail(path, "unknown outbound type \"" + o.type + "\"");
  if (!type->read) readFail(path, "outbound type \"" + o.type + "\" has no option reader");
  type->read(f, o);
  f.done();
  return o;
}

DnsServerOptions readDnsServer(const Registry& reg, const json& j, const std::string& path) {
  Fields f(j, path);
  DnsServerOptions o;
  o.type = f.str("type", true);
  o.tag = f.str("tag", true);
  const DnsTransportType* type = reg.dnsTransport(o.type);
  if (!type) readFail(path, "unknown DNS server type \"" + o.type + "\"");
  if (!type->read) readFail(path, "DNS server type \"" + o.type + "\" has no option reader");
  // Only type and tag are set here; the remaining members keep their defaults unless the type's
  // reader fills them. A detour tag is looked up later, in checkReferences.
  type->read(f, o);
  f.done();
  return o;
}

DnsOptions readDns(const Registry& reg, const json& j) {
  Fields f(j, "dns");
  DnsOptions o;
  if (const json* servers = arrayAt(f, "servers")) {
    for (std::size_t i = 0; i < servers->size(); ++i) {
      // One entry is pushed per array element, in document order. checkReferences relies on this
      // when it rebuilds an error path from a vector index.
      o.servers.push_back(readDnsServer(reg, (*servers)[i], indexed("dns.servers", i)));
    }
  }
  if (const json* rules = arrayAt(f, "rules")) {
    for (std::size_t i = 0; i < rules->size(); ++i) {
      Fields r((*rules)[i], indexed("dns.rules", i));
      DnsRuleOptions rule;
      rule.domain = domains(r, "domain");
      rule.domainSuffix = domains(r, "domain_suffix");
      rule.server = r.str("server", true);
      r.done();
      o.rules.push_back(std::move(rule));
    }
  }
  o.final = f.str("final");
  if (f.has("strategy")) {
    const std::string s = f.str("strategy");
    if (s == "prefer_ipv4") o.strategy = DnsStrategy::PreferIpv4;
    else if (s == "prefer_ipv6") o.strategy = DnsStrategy::PreferIpv6;
    else if (s == "ipv4_only") o.strategy = DnsStrategy::Ipv4Only;
    else if (s == "ipv6_only") o.strategy = DnsStrategy::Ipv6Only;
    else readFail(f.at("strategy"), "unknown strategy \"" + s + "\"");
  }
  o.disableCache = f.boolean("disable_cache");
  f.done();
  return o;
}

RouteRuleOptions readRule(const json& j, const std::string& path, std::size_t index) {
  Fields f(j, path);
  RouteRuleOptions r;
  // A rule without "action" is a route rule and therefore needs an outbound.
  const std::string action = f.has("action") ? f.str("action") : "route";
  if (action == "route") r.action = RuleAction::Route;
  else if (action == "sniff") r.action = RuleAction::Sniff;
  else if (action == "hijack-dns") r.action = RuleAction::HijackDns;
  else if (action == "reject") r.action = RuleAction::Reject;
  else readFail(f.at("action"), "unknown action \"" + action + "\"");
  r.outbound = f.str("outbound");
  if (r.action == RuleAction::Route && r.outbound.empty()) readFail(f.at("outbound"), "missing");
  // has() tests for the key, not its content, so a reject rule with an empty "outbound" is refused
  // too.
  if (r.action != RuleAction::Route && f.has("outbound")) {
    readFail(f.at("outbound"), "not allowed with action \"" + action + "\"");
  }
  // "timeout" is asked for only with sniff. With another action no getter touches it, and done()
  // reports it as an unknown key.
  if (r.action == RuleAction::Sniff) {
    r.sniffTimeout = f.duration("timeout", r.sniffTimeout, std::chrono::milliseconds(1), std::chrono::minutes(1));
  }
  r.inbound = f.list("inbound");
  r.network = f.list("network");
  for (const auto& n : r.network) {
    if (n != "tcp" && n != "udp") readFail(f.at("network"), "unknown network \"" + n + "\"");
  }
  r.protocol = f.list("protocol");
  r.domain = domains(f, "domain");
  r.domainSuffix = domains(f, "domain_suffix");
  r.ipCidr = f.prefixes("ip_cidr");
  r.ipIsPrivate = f.optBool("ip_is_private");
  if (const json* ports = f.raw("port")) {
    const auto one = [&](const json& p, const std::string& at) {
      // Unsigned numbers are compared as uint64_t first, because one above the int64_t maximum
      // would turn negative in a signed read. 443 passes and 65536 fails; -1 takes the signed
      // branch and fails; 80.5 is no integer and fails. 0 gets through the unsigned test and is
      // caught by the comparison below.
      const bool inRange = p.is_number_unsigned() ? p.get<uint64_t>() <= 65535
                           : p.is_number_integer() && p.get<int64_t>() >= 1 && p.get<int64_t>() <= 65535;
      if (!inRange || p == 0) {
        readFail(at, "invalid port " + p.dump());
      }
      r.port.push_back(static_cast<uint16_t>(p.get<int64_t>()));
    };
    if (ports->is_array()) {
      for (std::size_t i = 0; i < ports->size(); ++i) one((*ports)[i], indexed(f.at("port"), i));
    } else {
      one(*ports, f.at("port"));
    }
  }
  f.done();
  // Gives for example "rule[0] route => proxy" or "rule[1] sniff"; the number is the one used in
  // error paths.
  r.text = "rule[" + std::to_string(index) + "] " + action +
           (r.outbound.empty() ? "" : " => " + r.outbound);
  return r;
}

RouteOptions readRoute(const json& j) {
  Fields f(j, "route");
  RouteOptions o;
  if (const json* rules = arrayAt(f, "rules")) {
    for (std::size_t i = 0; i < rules->size(); ++i) {
      o.rules.push_back(readRule((*rules)[i], indexed("route.rules", i), i));
    }
  }
  o.final = f.str("final");
  o.autoDetectInterface = f.boolean("auto_detect_interface");
  o.defaultDomainResolver = f.str("default_domain_resolver");
  f.done();
  return o;
}

// Null means the outbound is not a group. Otherwise the pointer reaches into o.body and holds only
// while that outbound stays unchanged.
const std::vector<std::string>* groupMembers(const OutboundOptions& o) {
  if (auto* s = std::get_if<SelectorOutboundOptions>(&o.body)) return &s->outbounds;
  if (auto* u = std::get_if<UrlTestOutboundOptions>(&o.body)) return &u->outbounds;
  return nullptr;
}

// Groups that reach themselves through other groups would send a dial round for ever.
// Depth-first over group members; the first cycle found is named with its whole path.
void checkGroupCycles(const Options& o) {
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < o.outbounds.size(); ++i) index.emplace(o.outbounds[i].tag, i);
  // OnPath marks the groups on the chain being followed, Done those fully explored. Meeting a Done
  // member again is no cycle: if a holds b and c, and both hold d, then d is simply reached twice
  // and visited once.
  enum Mark { Unseen, OnPath, Done };
  std::vector<Mark> mark(o.outbounds.size(), Unseen);
  std::vector<std::size_t> path;
  // A std::function rather than auto, because the lambda has to call itself by name.
  const std::function<void(std::size_t)> visit = [&](std::size_t i) {
    mark[i] = OnPath;
    path.push_back(i);
    if (const auto* members = groupMembers(o.outbounds[i])) {
      for (const auto& m : *members) {
        const auto it = index.find(m);
        if (it == index.end()) continue;
        const std::size_t k = it->second;
        if (mark[k] == OnPath) {
          std::string chain;
          // The chain starts at the repeated group, not where the search began. With a -> b -> c
          // -> b the path is [a, b, c] and k is b, so the text reads "b" -> "c" -> "b" and leaves
          // a out.
          const auto from = std::find(path.begin(), path.end(), k);
          for (auto p = from; p != path.end(); ++p) chain += "\"" + o.outbounds[*p].tag + "\" -> ";
          chain += "\"" + o.outbounds[k].tag + "\"";
          readFail(indexed("outbounds", k), "groups form a cycle: " + chain);
        }
        if (mark[k] == Unseen) visit(k);
      }
    }
    path.pop_back();
    mark[i] = Done;
  };
  // Starting from each unseen outbound also covers groups that no other group mentions.
  for (std::size_t i = 0; i < o.outbounds.size(); ++i) {
    if (mark[i] == Unseen) visit(i);
  }
}

// Tags must be unique per kind, and every reference must name an existing tag.
void checkReferences(Options& o) {
  // The tag sets are filled completely before the first lookup, so outbounds[0] may name a member
  // defined in outbounds[3].
  std::set<std::string, std::less<>> outbounds, inbounds, servers;
  for (std::size_t i = 0; i < o.outbounds.size(); ++i) {
    if (!outbounds.insert(o.outbounds[i].tag).second) {
      readFail(indexed("outbounds", i), "duplicate tag \"" + o.outbounds[i].tag + "\"");
    }
  }
  for (std::size_t i = 0; i < o.inbounds.size(); ++i) {
    // Untagged inbounds are left out of the set, so several may coexist.
    if (!o.inbounds[i].tag.empty() && !inbounds.insert(o.inbounds[i].tag).second) {
      readFail(indexed("inbounds", i), "duplicate tag \"" + o.inbounds[i].tag + "\"");
    }
  }
  for (std::size_t i = 0; i < o.dns.servers.size(); ++i) {
    if (!servers.insert(o.dns.servers[i].tag).second) {
      readFail(indexed("dns.servers", i), "duplicate tag \"" + o.dns.servers[i].tag + "\"");
    }
  }
  // An empty tag means that the reference was not given and passes; for instance, a reject rule
  // has no outbound.
  const auto need = [](const auto& set, const std::string& tag, const std::string& path,
                       const char* kind) {
    if (!tag.empty() && !set.contains(tag)) {
      readFail(path, std::string(kind) + " \"" + tag + "\" not found");
    }
  };
  for (std::size_t i = 0; i < o.outbounds.size(); ++i) {
    const std::string path = indexed("outbounds", i);
    const auto members = [&](const std::vector<std::string>& list, const std::string& def) {
      for (std::size_t k = 0; k < list.size(); ++k) {
        need(outbounds, list[k], indexed(path + ".outbounds", k), "outbound");
        // Caught here, a group listing itself gets a plainer message than the cycle search would
        // give.
        if (list[k] == o.outbounds[i].tag) readFail(path, "a group cannot contain itself");
      }
      if (!def.empty() && std::find(list.begin(), list.end(), def) == list.end()) {
        readFail(path + ".default", "outbound \"" + def + "\" is not a member");
      }
    };
    if (auto* s = std::get_if<SelectorOutboundOptions>(&o.outbounds[i].body)) members(s->outbounds, s->defaultTag);
    if (auto* u = std::get_if<UrlTestOutboundOptions>(&o.outbounds[i].body)) members(u->outbounds, "");
  }
  // Must follow the duplicate check: the search maps each tag to one index and would ignore a
  // second outbound with the same tag.
  checkGroupCycles(o);
  for (std::size_t i = 0; i < o.route.rules.size(); ++i) {
    need(outbounds, o.route.rules[i].outbound, indexed("route.rules", i) + ".outbound", "outbound");
    for (const auto& in : o.route.rules[i].inbound) {
      need(inbounds, in, indexed("route.rules", i) + ".inbound", "inbound");
    }
  }
  need(outbounds, o.route.final, "route.final", "outbound");
  need(servers, o.route.defaultDomainResolver, "route.default_domain_resolver", "DNS server");
  for (std::size_t i = 0; i < o.dns.rules.size(); ++i) {
    need(servers, o.dns.rules[i].server, indexed("dns.rules", i) + ".server", "DNS server");
  }
  need(servers, o.dns.final, "dns.final", "DNS server");
  for (std::size_t i = 0; i < o.dns.servers.size(); ++i) {
    need(outbounds, o.dns.servers[i].detour, indexed("dns.servers", i) + ".detour", "outbound");
  }
  // A document with neither inbounds nor route rules, such as one with only log and DNS settings,
  // may omit outbounds.
  if (o.outbounds.empty() && (!o.route.rules.empty() || !o.inbounds.empty())) {
    readFail("outbounds", "at least one outbound is needed to route anything");
  }
}

}  // namespace

Result<Options> readOptions(const Context& ctx, std::string_view text) {
  const Registry* reg = ctx.registry();
  if (!reg) return fail("no protocol registry in the context");
  try {
    const json doc = parseStrictJson(text);
    // Fields keeps a reference to the JSON it reads, so doc has to outlive top and the nested
    // readers.
    Fields top(doc, "");
    Options o;
    if (const json* log = top.raw("log")) o.log = readLog(*log);
    if (const json* dns = top.raw("dns")) o.dns = readDns(*reg, *dns);
    if (const json* in = arrayAt(top, "inbounds")) {
      for (std::size_t i = 0; i < in->size(); ++i) {
        o.inbounds.push_back(readInbound(*reg, (*in)[i], indexed("inbounds", i)));
      }
    }
    if (const json* out = arrayAt(top, "outbounds")) {
      for (std::size_t i = 0; i < out->size(); ++i) {
        o.outbounds.push_back(readOutbound(*reg, (*out)[i], indexed("outbounds", i)));
      }
    }
    if (const json* route = top.raw("route")) o.route = readRoute(*route);
    top.done();
    // Runs after top.done(), so an unknown top-level key is reported before a broken reference.
    checkReferences(o);
    return o;
  } catch (const ReadError& e) {
    return fail(e.text);
  }
}

}  // namespace tavrel::core
