// One direction of a relay between two TCP sockets, moved by the kernel without passing
// through the program (Linux: splice(2) through a pipe of our own). Where the system has no
// such path, open() gives nothing and the relay copies as before.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

namespace tavrel::core {

class SplicePipe {
 public:
  // A pipe that holds up to `capacity` bytes in flight; null where splicing is not available
  // (another system, or no descriptors left).
  static std::unique_ptr<SplicePipe> open(std::size_t capacity);
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  enum class Ended { Eof, ReadFailed, WriteFailed };
  // Moves bytes from `from` to `to` until `from` ends (Eof) or a side fails (`ec` says why).
  // `moved` hears every chunk delivered to `to`. Both sockets are left non-blocking.
  asio::awaitable<Ended> run(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                             const std::function<void(std::size_t)>& moved, std::error_code& ec);

 private:
  SplicePipe(int readEnd, int writeEnd, std::size_t capacity)
      : readEnd_(readEnd), writeEnd_(writeEnd), capacity_(capacity) {}
  int readEnd_;
  int writeEnd_;
  std::size_t capacity_;
};

}  // namespace tavrel::core
