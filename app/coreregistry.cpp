#include "coreregistry.h"

#include "core/registry.h"

namespace tavrel {

std::shared_ptr<core::Context> coreContext(const std::shared_ptr<core::Context>& parent) {
  // The core's standard set is exactly the client's; the command uses the same one.
  static const std::shared_ptr<const core::Registry> registry = [] {
    auto r = std::make_shared<core::Registry>();
    core::registerStandardTypes(*r);
    return std::shared_ptr<const core::Registry>(std::move(r));
  }();
  return core::Context::withRegistry(parent, registry);
}

}  // namespace tavrel
