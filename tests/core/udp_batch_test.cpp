// The send batch on a real loopback socket pair: a burst of full packets goes out whole, in
// order, with one shorter packet allowed at its end.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <cstring>
#include <vector>

#include "core/quic/udp_batch.h"

namespace tavrel::core::quic {
namespace {

TEST(UdpBatch, AQuantumOfFullPacketsFitsOneBatchAndArrivesInOrder) {
  asio::io_context io;
  asio::ip::udp::socket rx(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket tx(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int big = 4 << 20;
  setsockopt(rx.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  tx.connect(rx.local_endpoint());

  // ngtcp2's largest send quantum is 64 KiB: 45 packets of 1444 bytes, the usual size after
  // path MTU discovery. All of them (and a short one after) must fit before a flush.
  constexpr size_t kSize = 1444;
  const size_t fits = UdpBatch::capacity(kSize);
  ASSERT_GE(fits, 65536 / kSize);
  UdpBatch batch(1500);
  std::vector<size_t> sizes(fits, kSize);
  sizes.back() = 300;
  for (size_t i = 0; i < sizes.size(); ++i) {
    uint8_t* out = batch.next(kSize);
    ASSERT_NE(out, nullptr) << "packet " << i;
    std::memset(out, static_cast<int>(i), sizes[i]);
    batch.commit(sizes[i]);
  }
  EXPECT_EQ(batch.next(kSize), nullptr);

  int err = 0;
  ASSERT_EQ(batch.flush(tx.native_handle(), err), UdpBatch::Sent::All) << std::strerror(err);
  EXPECT_TRUE(batch.empty());
  std::vector<uint8_t> buf(2048);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t n = rx.receive(asio::buffer(buf));
    ASSERT_EQ(n, sizes[i]) << "packet " << i;
    EXPECT_EQ(buf[0], static_cast<uint8_t>(i));
    EXPECT_EQ(buf[n - 1], static_cast<uint8_t>(i));
  }
}

}  // namespace
}  // namespace tavrel::core::quic
