// The context the core reads options and runs instances in: it carries the registry of
// protocol types, and it can be cancelled, which ends the background work of every instance
// created in it or in a context derived from it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tavrel::core {

class Registry;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root: no registry, never cancelled unless cancel() is called on it.
  static std::shared_ptr<Context> background();
  // A child that carries `registry` (children of it see the same registry).
  static std::shared_ptr<Context> withRegistry(const std::shared_ptr<Context>& parent,
                                               std::shared_ptr<const Registry> registry);
  // A child and the function that cancels it (and everything derived from it).
  static std::pair<std::shared_ptr<Context>, std::function<void()>> withCancel(
      const std::shared_ptr<Context>& parent);

  ~Context();

  const Registry* registry() const;
  bool cancelled() const;
  void cancel();

  // Runs `f` once when the context is cancelled (at once if it already is). The id removes
  // the callback again; removal waits for nothing, so `f` must tolerate a late call only
  // until removeOnCancel returns.
  uint64_t onCancel(std::function<void()> f);
  void removeOnCancel(uint64_t id);

 private:
  Context() = default;
  std::shared_ptr<Context> parent_;
  uint64_t parentHook_ = 0;
  std::shared_ptr<const Registry> registry_;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> hooks_;
};

}  // namespace tavrel::core
