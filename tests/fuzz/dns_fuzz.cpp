// Any bytes as a DNS message (an answer the resolver reads, a query the core answers) and
// as the first bytes of a stream or a datagram for the sniffers. A query that reads can be
// answered, and the answer reads back with the same question.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/dns/message.h"
#include "core/route/sniff.h"

namespace {

using namespace tavrel::core;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = dns::parseMessage(in); m && m->questions.size() == 1) {
    const std::vector<asio::ip::address> addrs{asio::ip::make_address("192.0.2.1"),
                                               asio::ip::make_address("2001:db8::1")};
    const std::string answer = dns::buildResponse(*m, dns::kRcodeNoError, addrs, 60);
    auto back = dns::parseMessage(answer);
    require(back.has_value());
    require(back->questions.size() == 1 && back->questions[0].name == m->questions[0].name);
  }
  for (uint16_t port : {53, 80, 443}) {
    const SniffResult r = sniffStream(in, port);
    if (r.status == SniffResult::Found) require(!r.protocol.empty());
  }
  const SniffResult p = sniffPacket(in);
  if (p.status == SniffResult::Found) require(!p.protocol.empty());
  return 0;
}
