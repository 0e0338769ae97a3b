// The records exchanged with the page: the state snapshot and the payloads of the events.
// Keys and their order are part of the page contract.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

// The snapshot pushed to the page and the tray. Every member is always present.
struct State {
  bool LoggedIn = false;
  std::string Email;
  bool Connected = false;
  bool Connecting = false;
  std::string Node;
  std::vector<std::string> Nodes;  // always a list, never null
  std::string Mode;
  bool Autostart = false;
  std::string ProxyAddr;
  bool TUN = false;
  bool TUNActive = false;
  bool IsAdmin = false;
  std::string Version;
  std::string Platform = "darwin";
  // Connected, but the server has not answered for a while; the tunnel keeps trying.
  bool Problem = false;

  bool operator==(const State&) const = default;
};

// Bytes through the server since the previous tick.
struct Speed {
  int64_t Up = 0;
  int64_t Down = 0;
  bool operator==(const Speed&) const = default;
};

// The plan summary.
struct Info {
  bool HasPlan = false;
  std::string PlanName;
  int64_t Used = 0;
  int64_t Total = 0;
  int64_t ExpiredAt = 0;
  int64_t ResetDay = 0;
  bool operator==(const Info&) const = default;
};

struct UpdateInfo {
  bool Available = false;
  bool Force = false;
  std::string Current;
  std::string Version;
  std::string Notes;
  int64_t Size = 0;
  bool operator==(const UpdateInfo&) const = default;
};

struct UpdateProgress {
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Stage;  // "downloading", "verifying", "installing" or "error"
  std::string Error;
  bool operator==(const UpdateProgress&) const = default;
};

// One server's latency in the list: the QUIC handshake's duration, or none ("超时").
struct NodeLatency {
  std::string Name;
  std::optional<int64_t> Ms;
  bool operator==(const NodeLatency&) const = default;
};

void to_json(nlohmann::ordered_json& j, const State& s);
void to_json(nlohmann::ordered_json& j, const NodeLatency& l);
void to_json(nlohmann::ordered_json& j, const Speed& s);
void to_json(nlohmann::ordered_json& j, const Info& i);
void to_json(nlohmann::ordered_json& j, const UpdateInfo& u);
void to_json(nlohmann::ordered_json& j, const UpdateProgress& p);

}  // namespace tavrel
