// The TUN device: /dev/net/tun as a layer-3 interface without packet information (Linux) or
// utun with its address-family header taken off and put on here (macOS), read in batches on
// the instance's loop and written with one system call per packet. The interface vanishes
// when the descriptor closes, also when the process dies.
#pragma once

#include <asio.hpp>
#include <span>
#include <string>
#include <sys/uio.h>

#include "core/result.h"
#include "core/tun/interface.h"

namespace tavrel::core::tun {

class Device {
 public:
  // `name` may hold a "%d" for the kernel to number; empty: "tavrel%d". On macOS "utunN",
  // or empty (or with "%d") for the next free utun.
  static Result<Device> open(const asio::any_io_executor& ex, const std::string& name, bool offload);
  // An interface opened elsewhere (by the TUN helper, whose descriptor this is).
  static Device adopt(const asio::any_io_executor& ex, const Interface& i);

  const std::string& name() const { return name_; }
  int index() const { return index_; }
  // Bytes of virtio-net header before each packet read or written: 0 or kVnetHeader.
  std::size_t vnetHeader() const { return vnetHeader_; }
  asio::posix::stream_descriptor& descriptor() { return fd_; }

  // One packet, or -1 with errno (EAGAIN when none is waiting).
  ssize_t readPacket(uint8_t* buf, std::size_t cap);
  // One packet from scattered parts; a full queue drops it, as a link would.
  bool writePacket(std::span<const iovec> parts);
  void close();

 private:
  explicit Device(asio::posix::stream_descriptor fd) : fd_(std::move(fd)) {}
  asio::posix::stream_descriptor fd_;
  std::string name_;
  int index_ = 0;
  std::size_t vnetHeader_ = 0;
};

}  // namespace tavrel::core::tun
