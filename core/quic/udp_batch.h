// Outgoing QUIC packets collected into one buffer and sent together: with UDP generic
// segmentation offload (one sendmsg for a run of equal-sized packets) where the kernel has
// it, else one send per packet. Keeps what the socket could not take yet.
// Incoming packets are taken in batches too: recvmmsg where the system has it, else a
// recvmsg loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel::core::quic {

class UdpBatch {
 public:
  explicit UdpBatch(size_t maxPacket);

  // Room for a next packet of at most `size` bytes (at most the batch's maxPacket), or
  // nullptr when the batch must be flushed first.
  uint8_t* next(size_t size);
  // How many packets of `size` bytes one batch, and so one send, carries.
  static size_t capacity(size_t size);
  // Records the packet just written at next().
  void commit(size_t len);
  bool empty() const { return count_ == 0; }

  enum class Sent { All, WouldBlock, Failed };
  // Sends what is queued on the connected socket `fd`. On WouldBlock the rest stays queued.
  Sent flush(int fd, int& err);

 private:
  size_t maxPacket_;
  std::vector<uint8_t> buf_;
  std::vector<uint16_t> sizes_;
  size_t used_ = 0, sentBytes_ = 0, count_ = 0, sentCount_ = 0;
  bool gso_;
};

struct ReceivedDatagram {
  size_t len = 0;
  bool truncated = false;  // longer than its slot: the rest is lost
};
inline constexpr size_t kMaxReceiveBatch = 64;

// Takes up to `count` (at most kMaxReceiveBatch) datagrams waiting on `fd` without blocking,
// the i-th into buf + i * slot, and returns how many it took. `err` is 0 when the socket had
// no more or the batch is full, else the error that ended the batch (after the datagrams
// taken before it, which are good).
size_t receiveBatch(int fd, uint8_t* buf, size_t slot, size_t count, ReceivedDatagram* out, int& err);
// The same with one recvmsg per datagram: the form where recvmmsg is missing (macOS),
// built everywhere so that it is tested everywhere.
size_t receiveEach(int fd, uint8_t* buf, size_t slot, size_t count, ReceivedDatagram* out, int& err);

}  // namespace tavrel::core::quic
