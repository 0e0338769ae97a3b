// Any bytes as the SOCKS4/4a request, the SOCKS5 greeting and request, and the SOCKS5 UDP
// datagram header. A message that reads may not claim more bytes than it was given, and
// an address written back out reads as the same destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/inbound/socks.h"

namespace {

using namespace tavrel::core;

void require(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(const Destination& to) {
  std::string datagram(3, '\0');
  appendSocksAddr(datagram, to);
  auto again = parseSocksUdpHeader(datagram);
  require(again.has_value());
  require(again->to.port == to.port);
  require(again->size == datagram.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = parseSocks4Request(in); r && *r) {
    require((*r)->size <= in.size());
    require(!(*r)->to.host.empty());
  }
  bool noAuth = false;
  if (auto g = parseSocks5Greeting(in, noAuth); g && *g) require(**g <= in.size());
  if (auto r = parseSocks5Request(in); r && *r) {
    require((*r)->size <= in.size());
    if ((*r)->to.host.size() <= 255) roundTrip((*r)->to);
  }
  if (auto h = parseSocksUdpHeader(in)) {
    require(h->size <= in.size());
    roundTrip(h->to);
  }
  return 0;
}
