// Any bytes as the settings file. Opening never fails; what it read is written back in the
// store's own form, and that form reads as the same settings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "state/store.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// In memory where there is such a file system: every save syncs its file. Kept in a plain
// buffer so the removal at exit does not outlive it.
const char* folder() {
  static char path[] = "/dev/shm/settings-fuzz-XXXXXX";
  static const bool made = [] {
    if (!mkdtemp(path)) {
      std::strcpy(path, "/tmp/settings-fuzz-XXXXXX");
      require(mkdtemp(path) != nullptr);
    }
    std::atexit([] { std::filesystem::remove_all(path); });
    return true;
  }();
  (void)made;
  return path;
}

tavrel::Settings readBack(const std::string& bytes) {
  {
    std::ofstream f(std::string(folder()) + "/settings.json", std::ios::binary | std::ios::trunc);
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
