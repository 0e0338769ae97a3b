// The program's side of the TUN helper: a process of its own, started for one tunnel and
// spoken to over a socket pair. It holds CAP_NET_ADMIN so that the program never does: it
// creates the interface and hands over its descriptor, installs the routes and rules, and
// marks the core's sockets so they go around the tunnel. Whatever it set up goes when this
// object goes (the socket closes; also when this process dies).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.h"
#include "core/tun/interface.h"

namespace tavrel::core::tun {

struct ReplyWithFd;

class HelperClient {
 public:
  // Starts the helper at `path` (an absolute path; nothing is searched for).
  static Result<std::unique_ptr<HelperClient>> start(const std::string& path);
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;
  // Closes the conversation and waits (bounded) for the helper to undo what it did.
  ~HelperClient();

  Result<Interface> openDevice(const std::string& name, uint32_t mtu, uint32_t address, uint8_t prefixLen,
                               bool offload);
  Status installRoutes(bool strict);
  // Sets our mark on `fd`, a socket of this process. Safe from any thread.
  std::error_code markSocket(int fd);

  pid_t pid() const { return pid_; }

 private:
  HelperClient(int sock, pid_t pid) : sock_(sock), pid_(pid) {}
  // One request and its reply; a refusal carries the helper's reason.
  Result<ReplyWithFd> call(const std::vector<uint8_t>& request, int fd, bool withDevice);
  std::mutex mu_;
  int sock_ = -1;
  pid_t pid_ = -1;
};

}  // namespace tavrel::core::tun
