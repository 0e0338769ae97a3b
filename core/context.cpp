/*
 * Links contexts into a tree in which cancelling one cancels its descendants. A child owns its
 * parent, while the parent's hook holds the child weakly, so no ownership cycle forms.
 */
#include "core/context.h"

#include <vector>

namespace tavrel::core {

std::shared_ptr<Context> Context::background() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::withRegistry(const std::shared_ptr<Context>& parent,
                                               std::shared_ptr<const Registry> registry) {
  auto [child, cancel] = withCancel(parent);
  child->registry_ = std::move(registry);
  return child;
}

std::pair<std::shared_ptr<Context>, std::function<void()>> Context::withCancel(
    const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> child(new Context());
  child->parent_ = parent;
  if (parent) {
    std::weak_ptr<Context> weak = child;
    // If the parent is already cancelled, onCancel runs this at once and the child starts out
    // cancelled.
    child->parentHook_ = parent->onCancel([weak] {
      if (auto c = weak.lock()) c->cancel();
    });
  }
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->cancel();
          }};
}

Context::~Context() {
  if (parent_ && parentHook_) parent_->removeOnCancel(parentHook_);
}

const Registry* Context::registry() const {
  // The nearest registry wins; a context without one uses its ancestors'.
  for (const Context* c = this; c; c = c->parent_.get()) {
    if (c->registry_) return c->registry_.get();
  }
  return nullptr;
}

bool Context::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Context::cancel() {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // The hooks are moved out and run after the lock is released, so a hook may call back into
    // this context without deadlock. A second cancel returns early, so no hook runs twice.
    hooks.swap(hooks_);
  }
  for (auto& [id, f] : hooks) f();
}

uint64_t Context::onCancel(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      const uint64_t id = nextId_++;
      hooks_.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  // Zero means nothing was stored, and the destructor then skips removal.
  return 0;
}

void Context::removeOnCancel(uint64_t id) {
  std::lock_guard lock(mu_);
  hooks_.erase(id);
}

}  // namespace tavrel::core
