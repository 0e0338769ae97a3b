// Any bytes as a core document. Reading never crashes or throws past readOptions: it gives
// options or an error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::core;
  static const auto ctx = Context::withRegistry(Context::background(), standardRegistry());
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto o = readOptions(*ctx, in);
  if (!o && o.error().text.empty()) std::abort();
  return 0;
}
