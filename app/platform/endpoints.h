// Where the program reaches the service. Built from the build-time settings; tests and the
// demo hand in their own (a local service).
#pragma once

#include <string>
#include <vector>

namespace tavrel {

struct Endpoints {
  std::string apiBase;                    // origin + "/api/v1"
  std::string websiteBase;                // the same origin, no path
  std::vector<std::string> manifestURLs;  // update manifests, in the order they are tried
  std::vector<std::string> updateHosts;   // hosts that downloads may come from
  std::vector<std::string> serviceDomains;  // the service's own two domains (direct in smart mode)
  std::string trustedCA;  // PEM file, the only authority update https is checked against; empty: the system's

  // Endpoints for a service at `origin` ("https://host[:port]") with a second website host.
  static Endpoints forOrigin(const std::string& origin, const std::string& websiteHost);
};

// The endpoints this build was configured with.
const Endpoints& defaultEndpoints();

// The host part of an origin such as "https://host:8443" ("host"); empty when there is none.
std::string originHost(const std::string& origin);

}  // namespace tavrel
