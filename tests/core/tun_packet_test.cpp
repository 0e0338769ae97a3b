// Rewriting a TCP packet between the application's flow and the kernel listener: the result
// must be what the receiving stack accepts, whether the packet came with a whole checksum
// or, with the device's offloads, with only the pseudo header's sum for the kernel to finish.
#include <gtest/gtest.h>

#include <vector>

#include "core/tun/packet.h"

namespace tavrel::test {
namespace {

using namespace tavrel::core::tun;

// A TCP packet from 10.1.2.3:40000 to 198.51.100.10:443 with an odd-sized payload.
std::vector<uint8_t> tcpPacket(std::size_t payload) {
  std::vector<uint8_t> p(kIpHeader + 20 + payload);
  writeIpv4Header(p.data(), 0x0a010203, 0xc633640a, kProtoTcp, p.size(), 7, 0x4000);
  uint8_t* tcp = p.data() + kIpHeader;
  put16(tcp, 40000);
  put16(tcp + 2, 443);
  put32(tcp + 4, 0x01020304);
  tcp[12] = 5 << 4;
  tcp[13] = 0x18;  // PSH, ACK
  put16(tcp + 14, 65535);
  for (std::size_t k = 0; k < payload; ++k) tcp[20 + k] = static_cast<uint8_t>(k * 31 + 7);
  return p;
}

TEST(TunPacket, RewritingKeepsTheChecksumWholeOrUnfinished) {
  for (const bool partial : {false, true}) {
    for (const std::size_t payload : {0, 1, 1459, 65000}) {
      SCOPED_TRACE(std::string(partial ? "unfinished" : "whole") + ", payload " + std::to_string(payload));
      auto p = tcpPacket(payload);
      uint8_t* tcp = p.data() + kIpHeader;
      const std::size_t segment = p.size() - kIpHeader;
      if (partial) {
        // What the sending stack leaves for the device: the pseudo header's sum, uninverted
        // (the inverse of the checksum of an all-zero segment of this length).
        std::vector<uint8_t> zeros(segment);
        put16(tcp + 16, static_cast<uint16_t>(~transportChecksum(0x0a010203, 0xc633640a, kProtoTcp, zeros.data(),
                                                                    zeros.size())));
      } else {
        put16(tcp + 16, transportChecksum(0x0a010203, 0xc633640a, kProtoTcp, tcp, segment));
      }
      Ipv4View ip;
      ASSERT_TRUE(parseIpv4(p.data(), p.size(), ip));
      ip.partialChecksum = partial;
      rewriteTcp(ip, 0xac130002, 10001, 0xac130001, 5555);

      Ipv4View again;
      ASSERT_TRUE(parseIpv4(p.data(), p.size(), again)) << "the IP header's checksum";
      EXPECT_EQ(again.src, 0xac130002u);
      EXPECT_EQ(get16(tcp), 10001);
      EXPECT_EQ(get16(tcp + 2), 5555);
      // Finished the way the device does (the sum over the segment, the field included), or
      // checked as a receiver checks a whole one: either way a valid checksum.
      uint16_t finished = get16(tcp + 16);
      if (partial) finished = foldSum(sumWords(tcp, segment));
      put16(tcp + 16, 0);
      EXPECT_EQ(finished, transportChecksum(0xac130002, 0xac130001, kProtoTcp, tcp, segment));
    }
  }
}

}  // namespace
}  // namespace tavrel::test
