/*
 * Wraps a stream or a packet connection so that the traffic passing through is added to counters
 * the caller owns. The two factories at the end take over the inner object and return a wrapper
 * with the same interface, which forwards a read or write first and counts afterwards from its
 * result. Streams add the bytes reported even when the call ends in an error, while packet
 * connections count nothing for a failed call.
 */
#include "core/counting.h"

namespace tavrel::core {
namespace {

// Relaxed order is enough because a counter is a running total that publishes no other data. A
// result of 0 skips the atomic write.
inline void add(Counter* c, int64_t n) {
  if (c && n > 0) c->fetch_add(n, std::memory_order_relaxed);
}

class CountingStream final : public Stream {
 public:
  CountingStream(std::unique_ptr<Stream> inner, Counter* r, Counter* w)
      : inner_(std::move(inner)), read_(r), written_(w) {}

  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, std::error_code& ec) override {
    const std::size_t n = co_await inner_->read(buf, ec);
    add(read_, static_cast<int64_t>(n));
    co_return n;
  }
  asio::awaitable<std::size_t> write(asio::const_buffer buf, std::error_code& ec) override {
    const std::size_t n = co_await inner_->write(buf, ec);
    add(written_, static_cast<int64_t>(n));
    co_return n;
  }
  asio::awaitable<asio::mutable_buffer> prepareWrite(std::size_t max, std::error_code& ec) override {
    co_return co_await inner_->prepareWrite(max, ec);
  }
  void commitWrite(std::size_t n) override {
    inner_->commitWrite(n);
    // Counted here and not in prepareWrite, because only now is it known how much of the buffer
    // was filled: 4096 bytes prepared and 100 committed add 100.
    add(written_, static_cast<int64_t>(n));
  }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<Stream> inner_;
  // Borrowed: the counters must outlive the wrapper.
  Counter* read_;
  Counter* written_;
};

class CountingPacketConn final : public PacketConn {
 public:
  CountingPacketConn(std::unique_ptr<PacketConn> inner, Counter* rb, Counter* wb, Counter* rp,
                     Counter* wp)
      : inner_(std::move(inner)), readBytes_(rb), writeBytes_(wb), readPackets_(rp),
        writePackets_(wp) {}

  asio::awaitable<std::size_t> readFrom(asio::mutable_buffer buf, Destination& from,
                                        std::error_code& ec) override {
    const std::size_t n = co_await inner_->readFrom(buf, from, ec);
    if (!ec) {
      add(readBytes_, static_cast<int64_t>(n));
      // An empty datagram adds no bytes but still one packet.
      add(readPackets_, 1);
    }
    co_return n;
  }
  asio::awaitable<void> writeTo(asio::const_buffer buf, const Destination& to,
                                std::error_code& ec) override {
    co_await inner_->writeTo(buf, to, ec);
    if (!ec) {
      // writeTo reports no length, so a sent datagram counts with its full size.
      add(writeBytes_, static_cast<int64_t>(buf.size()));
      add(writePackets_, 1);
    }
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<PacketConn> inner_;
  Counter* readBytes_;
  Counter* writeBytes_;
  Counter* readPackets_;
  Counter* writePackets_;
};

}  // namespace

std::unique_ptr<Stream> countStream(std::unique_ptr<Stream> inner, Counter* readBytes,
                                    Counter* writeBytes) {
  return std::make_unique<CountingStream>(std::move(inner), readBytes, writeBytes);
}

std::unique_ptr<PacketConn> countPackets(std::unique_ptr<PacketConn> inner, Counter* readBytes,
                                         Counter* writeBytes, Counter* readPackets,
                                         Counter* writePackets) {
  return std::make_unique<CountingPacketConn>(std::move(inner), readBytes, writeBytes,
                                              readPackets, writePackets);
}

}  // namespace tavrel::core
