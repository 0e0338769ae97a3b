// Any bytes as a request to the TUN helper (from the unprivileged side) and as its reply: a
// request that reads is one the helper's checks accept and writes back to the same bytes;
// so does a reply.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "core/tun/helper_protocol.h"

namespace {

using namespace tavrel::core::tun::helper;

void require(bool ok) {
  if (!ok) std::abort();
}

bool same(const std::vector<uint8_t>& a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto m = decode(in)) {
    require(same(encode(*m), in));
    if (const auto* o = std::get_if<OpenDevice>(&*m)) {
      require(checkName(o->name) && checkMtu(o->mtu) && checkAddress(o->address, o->prefixLen).has_value());
    }
  }
  for (const bool withDevice : {false, true}) {
    if (auto r = decodeReply(in, withDevice)) require(same(encodeReply(*r, withDevice), in));
  }
  return 0;
}
