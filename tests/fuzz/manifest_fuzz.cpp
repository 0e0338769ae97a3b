// Any bytes as an update manifest, and the release it yields checked the way the updater
// uses it: the version compares consistently, the archive address is allowed only when it
// names the update host exactly, and no signature made of the same bytes verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/manifest.h"
#include "update/version.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// A real Ed25519 public key (32 bytes, base64) whose private half was thrown away.
constexpr std::string_view kKey = "tIJwr2wYl5i7lg5qvsJTY2eWHNLuDDZpOb0qCkGB/fM=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto r = tavrel::readManifest(in)) {
    require(!r->Version.empty());
    require(tavrel::compareVersion(r->Version, r->Version) == 0);
    for (std::string_view other : {"1.2.3", "v0", "2.10"}) {
      require(tavrel::compareVersion(r->Version, other) == -tavrel::compareVersion(other, r->Version));
    }
    if (tavrel::allowedUpdateURL(r->URL, {"dl.example.com"})) {
      const std::string_view u = r->URL;
      require(u.substr(0, 22) == "https://dl.example.com");
      require(u.size() == 22 || u[22] == '/');
    }
  }
  // The input as a signature over itself: it must be refused, never crash.
  require(!tavrel::verifyManifestSignature(in, in, kKey));
  return 0;
}
