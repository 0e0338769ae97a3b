// Any bytes as what macOS's routing socket sends (one answer, or a table dump): reading stays
// inside them, and a route read back is one that, sent again, reads as the same route.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/tun/route_msg.h"

namespace {

using namespace tavrel::core::tun;

void require(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(const rtmsg::Reply& r) {
  if (!r.dst) return;
  require(r.prefixLen <= (r.dst->v6 ? 128 : 32));
  rtmsg::Request req{rtmsg::kAdd, *r.dst, r.prefixLen, r.gateway, r.gateway ? uint16_t{0} : r.gatewayIfindex, 0, 1, 2};
  auto back = rtmsg::parseMessage(rtmsg::buildRequest(req));
  require(back.has_value());
  require(back->dst == r.dst && back->prefixLen == r.prefixLen && back->gateway == r.gateway);
  require(back->gatewayIfindex == req.ifindex && back->pid == 1 && back->seq == 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto m = rtmsg::parseMessage(in)) roundTrip(*m);
  if (auto all = rtmsg::parseDump(in)) {
    for (const auto& m : *all) roundTrip(m);
  }
  return 0;
}
