/*
 * Derives the service's addresses from one origin and a website host, with originHost reducing the
 * origin to a bare host.
 */
#include "platform/endpoints.h"

#include "buildconfig.h"

namespace tavrel {

// "u@[::1]:8443/x" becomes "::1": the path goes first, then the user part, then brackets and port.
// An unclosed bracket gives "".
std::string originHost(const std::string& origin) {
  auto start = origin.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = origin.find_first_of("/?#", start);
  std::string authority = origin.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

Endpoints Endpoints::forOrigin(const std::string& origin, const std::string& websiteHost) {
  Endpoints e;
  e.apiBase = origin + "/api/v1";
  e.websiteBase = origin;
  const std::string host = originHost(origin);
  // Only the host is used here, so these stay https without a port even when apiBase has http and
  // one.
  e.manifestURLs = {"https://" + host + "/update/version.json",
                    "https://" + websiteHost + "/update/version.json"};
  e.updateHosts = {host, websiteHost};
  e.serviceDomains = {host, websiteHost};
  return e;
}

const Endpoints& defaultEndpoints() {
  static const Endpoints e = Endpoints::forOrigin(build::kServiceOrigin, build::kWebsiteHost);
  return e;
}

}  // namespace tavrel
