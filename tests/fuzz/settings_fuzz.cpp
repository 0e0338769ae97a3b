// Any bytes as the settings file. Opening never fails; what it read is written back in the
// store's own form, and that form reads as the same settings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "state/store.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

const std::string& folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/settings-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl);
    require(made != nullptr);
    return std::string(made);
  }();
  return dir;
}

tavrel::Settings readBack(const std::string& bytes) {
  {
    std::ofstream f(folder() + "/settings.json", std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  return tavrel::Store::openIn(folder())->get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tavrel::Settings first = readBack(std::string(reinterpret_cast<const char*>(data), size));
  require(!first.Mode.empty());  // "smart" when the file names none
  require(readBack(tavrel::encodeSettings(first)) == first);
  return 0;
}
