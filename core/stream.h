// The byte-stream and packet contracts shared by inbounds, outbounds, the router and the
// counting wrappers. Everything runs on Asio coroutines; errors come back in `ec`, never as
// exceptions.
//
// g++ 12 miscompiles some coroutine code, so in every coroutine:
//   - no co_await inside a condition or a ?: operand: await into a named local first
//     (`const bool ok = co_await s.wait(d); if (!ok) ...`);
//   - no braced or lambda temporaries inside a co_await expression: name them first.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace tavrel::core {

// Where a connection or packet goes: a domain name or an IP literal, and a port.
struct Destination {
  std::string host;  // domain, or IPv4/IPv6 literal without brackets
  uint16_t port = 0;

  bool operator==(const Destination&) const = default;
  // "host:port", IPv6 in brackets.
  std::string str() const;
};

// A bidirectional byte stream: a TCP socket, a QUIC stream, a wrapper around either.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte. Returns 0 with ec == asio::error::eof at the end of the stream.
  virtual asio::awaitable<std::size_t> read(asio::mutable_buffer buf, std::error_code& ec) = 0;
  // Writes the whole buffer (or fails).
  virtual asio::awaitable<std::size_t> write(asio::const_buffer buf, std::error_code& ec) = 0;
  // A stream that queues what it is given may lend a buffer of its own instead, which saves
  // a writer that reads from elsewhere a copy. prepareWrite waits until the stream can take
  // data and returns up to `max` bytes to fill (empty without error: nothing is lent here,
  // use write); commitWrite(n) then writes the first n of them (0: none). One lent buffer at
  // a time; it belongs to the stream and stays valid until commitWrite or close.
  virtual asio::awaitable<asio::mutable_buffer> prepareWrite(std::size_t max, std::error_code& ec) {
    (void)max;
    ec.clear();
    co_return asio::mutable_buffer{};
  }
  virtual void commitWrite(std::size_t n) { (void)n; }
  // The TCP socket under this stream, when reading and writing it directly is the same as
  // going through the stream (nothing buffered, nothing transformed): a relay may then let
  // the kernel move the bytes. Null otherwise.
  virtual asio::ip::tcp::socket* plainSocket() { return nullptr; }
  // Ends our sending direction where the transport allows a half-close; else closes.
  virtual void shutdownWrite() = 0;
  // Idempotent; pending operations complete with an error.
  virtual void close() = 0;
};

// A datagram conversation: packets to and from any destination.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One packet; `from` is its source.
  virtual asio::awaitable<std::size_t> readFrom(asio::mutable_buffer buf, Destination& from,
                                                std::error_code& ec) = 0;
  virtual asio::awaitable<void> writeTo(asio::const_buffer buf, const Destination& to,
                                        std::error_code& ec) = 0;
  virtual void close() = 0;
};

}  // namespace tavrel::core
