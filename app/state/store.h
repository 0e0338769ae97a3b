// The settings store: the user's few persistent choices and the sign-in token, in one JSON
// file. Reads return copies; every change rewrites the whole file under the store's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"
#include "state/node.h"
#include "state/records.h"

namespace tavrel {

// The last server list and plan the account service gave, so that connecting need not wait
// for the service and a start without it still has servers.
struct KeptAccount {
  std::vector<Node> Nodes;
  bool HasPlan = false;  // whether Plan was ever read
  Info Plan;

  bool empty() const { return Nodes.empty() && !HasPlan; }
  bool operator==(const KeptAccount&) const = default;
};

struct Settings {
  std::string Email;
  std::string Auth;  // empty means signed out
  std::string Node;
  std::string Mode;  // "smart" or "global"; "smart" when empty at open
  bool ProxySet = false;
  bool TUN = false;
  KeptAccount Kept{};  // "lastGood"; written only when not empty

  bool operator==(const Settings&) const = default;
};

// The exact file form: six keys in order (a seventh, "lastGood", when something is kept),
// two-space indent, no trailing line break.
std::string encodeSettings(const Settings& s);

class Store {
 public:
  // Opens the store in <user config folder>/korvane (or ./korvane without a home).
  // Never fails: problems leave empty settings.
  static std::unique_ptr<Store> open(const ProcessFacts& facts);
  // Opens the store with its settings file in `dir` (created with mode 0700). As root, no
  // component of `dir` below `home` may be a link (see openUserDir).
  static std::unique_ptr<Store> openIn(const std::string& dir, std::optional<std::string> home = std::nullopt);

  Settings get() const;
  void update(const std::function<void(Settings&)>& change);

  const std::string& path() const { return path_; }

  // Test seam: called after the new contents are written to the temporary file and before
  // it replaces the settings file; returning false abandons the rewrite there, as a crash
  // at that moment would.
  void setBeforeReplaceHook(std::function<bool()> hook) { beforeReplace_ = std::move(hook); }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  void writeLocked();

  mutable std::mutex mu_;
  std::string path_;
  std::string dir_;
  std::optional<std::string> home_;
  Settings s_;
  std::function<bool()> beforeReplace_;
};

}  // namespace tavrel
