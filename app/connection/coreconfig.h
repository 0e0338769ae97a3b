// The proxy core's configuration document for one connection, and the built-in routing data
// (foreign and mainland domain suffixes, mainland IPv4 blocks) that smart mode uses.
//
// The document is compact JSON with the members "log", "dns", "inbounds", "outbounds" and
// "route". The "proxy" outbound's TLS object carries a certificate pin, when the server has one,
// under the key "certificate_pin_sha256": lower-case hexadecimal SHA-256 of the certificate's
// DER encoding. A pinned certificate is accepted only on that digest, so "insecure" is set with
// it (the system's authorities are not consulted).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "core/hysteria2/probe.h"
#include "state/node.h"

namespace tavrel {

// Services outside the mainland: in smart mode, routed through the server and resolved remotely.
extern const std::array<std::string_view, 27> proxySuffixes;

// The built-in part of the direct list: the mainland's country-code domain (stored as ".cn") and
// large mainland services. The service's own two domains join it at run time.
extern const std::array<std::string_view, 27> builtinDirectSuffixes;

// The 29-entry direct list: the built-in entries as stored (dots kept) followed by the
// service's domains (empty ones skipped: an empty suffix would match every name).
std::vector<std::string> directSuffixes(const std::vector<std::string>& serviceDomains);

// The pin with every ":" and "-" removed and letters in lower case ("AB:cd-EF" -> "abcdef").
std::string normalizePin(std::string_view pin);

// How the latency probe reaches `node`, checked as the tunnel checks it (the same port and
// TLS rules); none when its port is not a number.
std::optional<core::hy2::ProbeTarget> probeTarget(const Node& node);

// The document for `node`. `global` routes everything but private addresses and the server
// through the proxy; otherwise the smart-mode lists apply. `tun` adds the TUN inbound. `listen`
// is "host:port" ("[v6]:port" allowed) for the mixed inbound.
Result<std::string> buildCoreConfig(const Node& node, bool global, bool tun,
                                    const std::string& listen,
                                    const std::vector<std::string>& serviceDomains,
                                    const std::string& tunHelper = {});
// The same with the service domains of this build.
Result<std::string> buildCoreConfig(const Node& node, bool global, bool tun,
                                    const std::string& listen);

// The blocks of the built-in mainland IPv4 list, in file order. Parsed afresh on every call.
std::vector<std::string> chinaCIDRs();

// One entry per line of `text`: a line feed ends a line, a carriage return before it is
// dropped, white space is trimmed, blank lines and lines starting with "#" are skipped.
// Entries are not validated.
std::vector<std::string> parseCidrLines(std::string_view text);

// The embedded list exactly as it was built in (generated at build time).
std::string_view chinaCidrsResource();

}  // namespace tavrel
