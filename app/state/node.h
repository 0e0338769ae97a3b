// One Hysteria2 server of the subscription. A plain value: copied, never shared.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tavrel {

struct Node {
  std::string Name;    // display name: the URI fragment, or the host
  std::string Host;    // name or address; IPv6 literal without brackets; never empty
  std::string Port;    // decimal text, the first port of the URI ("443" by default)
  std::string Auth;    // the Hysteria2 password (decoded user information)
  std::string SNI;     // TLS server name
  bool Insecure = false;
  std::string PinSHA;  // certificate pin exactly as written in the URI

  bool operator==(const Node&) const = default;
};

// Only the name ever leaves the program.
inline void to_json(nlohmann::json& j, const Node& n) { j = nlohmann::json{{"name", n.Name}}; }

}  // namespace tavrel
