/*
 * Sends and receives UDP packets in batches to save system calls. For sending, the caller gets
 * space from next, writes a packet there, records its length with commit, and finally calls flush,
 * which hands runs of packets to the kernel as one segmented send where that works. The packets
 * lie back to back in buf_, and flush remembers how far it got, so a blocked flush is resumed by
 * calling it again. The receive functions keep no state and work on the caller's buffers.
 */
#include "core/quic/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrel::core::quic {
namespace {

// One UDP datagram carries at most 64 KiB, and kernels take at most 64 segments per call.
constexpr size_t kMaxBatchBytes = 65000;
constexpr size_t kMaxSegments = 64;

#ifdef UDP_SEGMENT
constexpr bool kHaveGso = true;

// The kernel cuts `data` into packets of `segment` bytes, of which only the last may be shorter.
ssize_t sendSegments(int fd, const uint8_t* data, size_t len, size_t segment) {
  iovec iov{const_cast<uint8_t*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t size = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  return sendmsg(fd, &msg, MSG_DONTWAIT);
}
#else
constexpr bool kHaveGso = false;

ssize_t sendSegments(int, const uint8_t*, size_t, size_t) {
  errno = EOPNOTSUPP;
  return -1;
}
#endif

// An interrupted receive counts as nothing to read, not as an error; flush retries EINTR itself.
bool udpBatchWouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

UdpBatch::UdpBatch(size_t maxPacket)
    : maxPacket_(maxPacket), buf_(kMaxBatchBytes + maxPacket), sizes_(kMaxSegments), gso_(kHaveGso) {}

uint8_t* UdpBatch::next(size_t size) {
  // The spare maxPacket_ bytes at the end of buf_ leave room for a full packet even if `size` was
  // smaller. With maxPacket_ 1500, used_ 64000 and size 500, the sum 64500 passes and 2500 bytes
  // remain. Null means the batch must be flushed first.
  if (count_ == kMaxSegments || used_ + std::min(size, maxPacket_) > kMaxBatchBytes) return nullptr;
  return buf_.data() + used_;
}

// For size 1200 this is 65000 / 1200 = 54 packets; for size 500 the segment limit of 64 decides.
size_t UdpBatch::capacity(size_t size) { return std::min(kMaxSegments, kMaxBatchBytes / std::max<size_t>(size, 1)); }

void UdpBatch::commit(size_t len) {
  sizes_[count_++] = static_cast<uint16_t>(len);
  used_ += len;
}

UdpBatch::Sent UdpBatch::flush(int fd, int& err) {
  while (sentCount_ < count_) {
    // The next run: packets of one size, then at most one shorter packet.
    const size_t segment = sizes_[sentCount_];
    // Sizes 1200, 1200, 800, 1200 give a first run of three packets and 3200 bytes; the last
    // packet starts a new run, because nothing may follow a shorter segment.
    size_t end = sentCount_ + 1, bytes = segment;
    while (end < count_ && sizes_[end] == segment) bytes += sizes_[end++];
    if (end < count_ && sizes_[end] < segment) bytes += sizes_[end++];
    const uint8_t* data = buf_.data() + sentBytes_;

    ssize_t n;
    if (gso_ && end - sentCount_ > 1) {
      n = sendSegments(fd, data, bytes, segment);
      if (n < 0 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) {
        gso_ = false;  // no offload on this path: send packet by packet from now on
        // The counters have not moved, so the same run is tried again, now one packet at a time.
        continue;
      }
    } else {
      end = sentCount_ + 1;
      bytes = segment;
      // No address is given, so the socket must be connected.
      n = ::send(fd, data, bytes, MSG_DONTWAIT);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // Unsent packets stay in place, and the next flush goes on from sentCount_.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return Sent::WouldBlock;
      err = errno;
      return Sent::Failed;
    }
    sentBytes_ += bytes;
    sentCount_ = end;
  }
  used_ = sentBytes_ = count_ = sentCount_ = 0;
  return Sent::All;
}

// Datagram i lands at buf + i * slot, so `buf` must hold slot * count bytes. A longer datagram is
// cut to the slot and flagged. An error can come together with a count above zero, and those
// datagrams are still valid.
size_t receiveEach(int fd, uint8_t* buf, size_t slot, size_t count, ReceivedDatagram* out, int& err) {
  err = 0;
  size_t got = 0;
  for (; got < count; ++got) {
    iovec iov{buf + got * slot, slot};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (!udpBatchWouldBlock(errno)) err = errno;
      break;
    }
    out[got] = {static_cast<size_t>(n), (msg.msg_flags & MSG_TRUNC) != 0};
  }
  return got;
}

#if defined(__linux__)
// One system call for the whole batch: one call per packet cost more than copying them.
size_t receiveBatch(int fd, uint8_t* buf, size_t slot, size_t count, ReceivedDatagram* out, int& err) {
  err = 0;
  // The clamp keeps the loop inside the two fixed arrays, so a caller asking for more gets at most
  // kMaxReceiveBatch.
  count = std::min(count, kMaxReceiveBatch);
  mmsghdr msgs[kMaxReceiveBatch];
  iovec iovs[kMaxReceiveBatch];
  for (size_t j = 0; j < count; ++j) {
    iovs[j] = {buf + j * slot, slot};
    msgs[j] = {};
    msgs[j].msg_hdr.msg_iov = &iovs[j];
    msgs[j].msg_hdr.msg_iovlen = 1;
  }
  const int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  if (got < 0) {
    if (!udpBatchWouldBlock(errno)) err = errno;
    return 0;
  }
  for (int j = 0; j < got; ++j) out[j] = {msgs[j].msg_len, (msgs[j].msg_hdr.msg_flags & MSG_TRUNC) != 0};
  return static_cast<size_t>(got);
}
#else
size_t receiveBatch(int fd, uint8_t* buf, size_t slot, size_t count, ReceivedDatagram* out, int& err) {
  return receiveEach(fd, buf, slot, std::min(count, kMaxReceiveBatch), out, err);
}
#endif

}  // namespace tavrel::core::quic
