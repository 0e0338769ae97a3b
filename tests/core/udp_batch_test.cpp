// The send batch on a real loopback socket pair: a burst of full packets goes out whole, in
// order, with one shorter packet allowed at its end. The receive batch, in both its forms
// (recvmmsg here, the recvmsg loop of macOS): sizes, truncation, and the error that ends it.
#include <gtest/gtest.h>
#include <poll.h>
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

using ReceiveFn = size_t (*)(int, uint8_t*, size_t, size_t, ReceivedDatagram*, int&);
struct ReceiveForm {
  const char* name;
  ReceiveFn fn;
};
constexpr ReceiveForm kReceiveForms[] = {{"receiveBatch", receiveBatch}, {"receiveEach", receiveEach}};

TEST(UdpReceive, TakesWhatWaitsMarksTheTruncatedAndStopsWhenEmpty) {
  for (const auto& form : kReceiveForms) {
    SCOPED_TRACE(form.name);
    asio::io_context io;
    asio::ip::udp::socket rx(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket tx(io, {asio::ip::make_address("127.0.0.1"), 0});
    tx.connect(rx.local_endpoint());
    constexpr size_t kSlot = 512;
    const std::vector<size_t> sent = {100, kSlot + 300, kSlot, 1};
    for (size_t i = 0; i < sent.size(); ++i) tx.send(asio::buffer(std::vector<uint8_t>(sent[i], static_cast<uint8_t>(i + 1))));

    std::vector<uint8_t> buf(8 * kSlot);
    ReceivedDatagram got[8];
    int err = -1;
    ASSERT_EQ(form.fn(rx.native_handle(), buf.data(), kSlot, 8, got, err), sent.size());
    EXPECT_EQ(err, 0);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].truncated, sent[i] > kSlot) << "datagram " << i;
      EXPECT_EQ(buf[i * kSlot], static_cast<uint8_t>(i + 1)) << "datagram " << i;
      if (!got[i].truncated) {
        EXPECT_EQ(got[i].len, sent[i]) << "datagram " << i;
      }
    }
    // Nothing left: no datagram and no error, without blocking.
    EXPECT_EQ(form.fn(rx.native_handle(), buf.data(), kSlot, 8, got, err), 0u);
    EXPECT_EQ(err, 0);

    // A batch smaller than what waits takes only its share.
    for (int i = 0; i < 3; ++i) tx.send(asio::buffer(std::vector<uint8_t>(10, 7)));
    EXPECT_EQ(form.fn(rx.native_handle(), buf.data(), kSlot, 2, got, err), 2u);
    EXPECT_EQ(form.fn(rx.native_handle(), buf.data(), kSlot, 2, got, err), 1u);
  }
}

TEST(UdpReceive, ReportsTheRefusedPortOfAConnectedSocket) {
  for (const auto& form : kReceiveForms) {
    SCOPED_TRACE(form.name);
    asio::io_context io;
    asio::ip::udp::endpoint gone;
    {
      asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
      gone = s.local_endpoint();
    }
    asio::ip::udp::socket tx(io, {asio::ip::make_address("127.0.0.1"), 0});
    tx.connect(gone);
    tx.send(asio::buffer("x", 1));
    // The ICMP answer arrives as a socket error.
    pollfd p{tx.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);

    std::vector<uint8_t> buf(2048);
    ReceivedDatagram got[4];
    int err = 0;
    EXPECT_EQ(form.fn(tx.native_handle(), buf.data(), 512, 4, got, err), 0u);
    EXPECT_EQ(err, ECONNREFUSED);
  }
}

}  // namespace
}  // namespace tavrel::core::quic
