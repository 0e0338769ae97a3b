/*
 * Checks each event's payload against the type registered for its name, then converts it to JSON
 * and hands it to the backend's deliver.
 */
#include "shell/shell.h"

namespace tavrel {

// Holds only while PayloadType follows the order of EventPayload's alternatives: Speed is 1 in
// both.
PayloadType payloadType(const EventPayload& p) { return static_cast<PayloadType>(p.index()); }

nlohmann::ordered_json payloadJson(const EventPayload& p) {
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, p);
}

void EventTable::registerEvent(const std::string& name, PayloadType type) {
  std::lock_guard lock(mu_);
  types_[name] = type;
}

bool EventTable::accepts(const std::string& name, const EventPayload& payload) const {
  std::lock_guard lock(mu_);
  auto it = types_.find(name);
  return it == types_.end() || it->second == payloadType(payload);
}

bool Shell::emitEvent(const std::string& name, const EventPayload& payload) {
  // The table's lock is released before deliver runs.
  if (!events_.accepts(name, payload)) return false;
  deliver(name, payloadJson(payload));
  return true;
}

}  // namespace tavrel
