// Outgoing QUIC packets collected into one buffer and sent together: with UDP generic
// segmentation offload (one sendmsg for a run of equal-sized packets) where the kernel has
// it, else one send per packet. Keeps what the socket could not take yet.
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

}  // namespace tavrel::core::quic
