/*
 * Converts the page's records to JSON through to_json overloads, which the JSON library finds by
 * argument type, as when payloadJson visits an event's payload. The ordered JSON type keeps
 * insertion order, so the order of statements and pairs here is the order of the output keys.
 */
#include "state/records.h"

namespace tavrel {

void to_json(nlohmann::ordered_json& j, const State& s) {
  j = nlohmann::ordered_json::object();
  j["loggedIn"] = s.LoggedIn;
  j["email"] = s.Email;
  j["connected"] = s.Connected;
  j["connecting"] = s.Connecting;
  j["node"] = s.Node;
  // Set before the loop so that an empty list gives [] and not null.
  j["nodes"] = nlohmann::ordered_json::array();
  for (const auto& n : s.Nodes) j["nodes"].push_back(n);
  j["mode"] = s.Mode;
  j["autostart"] = s.Autostart;
  j["proxyAddr"] = s.ProxyAddr;
  j["tun"] = s.TUN;
  j["tunActive"] = s.TUNActive;
  j["isAdmin"] = s.IsAdmin;
  j["version"] = s.Version;
  j["platform"] = s.Platform;
  j["problem"] = s.Problem;
}

void to_json(nlohmann::ordered_json& j, const NodeLatency& l) {
  // The test is for presence, not value: 0 stays 0, and only a missing latency becomes null.
  j = nlohmann::ordered_json{{"name", l.Name}, {"ms", l.Ms ? nlohmann::ordered_json(*l.Ms) : nlohmann::ordered_json(nullptr)}};
}

void to_json(nlohmann::ordered_json& j, const Speed& s) {
  j = nlohmann::ordered_json{{"up", s.Up}, {"down", s.Down}};
}

void to_json(nlohmann::ordered_json& j, const Info& i) {
  // decodeKept reads a saved plan under these same keys, so a key renamed only here would load as
  // its default.
  j = nlohmann::ordered_json{{"hasPlan", i.HasPlan},     {"planName", i.PlanName},
                             {"used", i.Used},           {"total", i.Total},
                             {"expiredAt", i.ExpiredAt}, {"resetDay", i.ResetDay}};
}

void to_json(nlohmann::ordered_json& j, const UpdateInfo& u) {
  j = nlohmann::ordered_json{{"available", u.Available}, {"force", u.Force},
                             {"current", u.Current},     {"version", u.Version},
                             {"notes", u.Notes},         {"size", u.Size}};
}

void to_json(nlohmann::ordered_json& j, const UpdateProgress& p) {
  j = nlohmann::ordered_json{
      {"done", p.Done}, {"total", p.Total}, {"stage", p.Stage}, {"error", p.Error}};
}

}  // namespace tavrel
