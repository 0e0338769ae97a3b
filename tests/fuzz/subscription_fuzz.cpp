// Any bytes as a subscription body and as one server line. Nothing may crash, leak or
// hang, and whatever is accepted must hold what the rest of the program relies on: a
// host, a name, a server name and a port it can dial.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/subscription.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool dialablePort(std::string_view p) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return !p.empty() && ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535;
}

void checkNode(const tavrel::Node& n) {
  require(!n.Host.empty());
  require(!n.Name.empty());
  require(!n.SNI.empty());
  require(dialablePort(n.Port));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  for (const auto& n : tavrel::parseDocument(in)) checkNode(n);
  if (auto n = tavrel::parseHy2(in)) checkNode(*n);

  // Whatever the decoder accepts, it turns every four sextets into three bytes.
  size_t sextets = 0;
  for (char c : in) sextets += c != '\r' && c != '\n' && c != '=';
  for (bool padded : {true, false}) {
    if (auto out = tavrel::base64Decode(in, padded)) require(out->size() == sextets * 6 / 8);
  }
  return 0;
}
