// The running proxy core of one connection, with its byte counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace tavrel {

class tunnel {
 public:
  tunnel(std::string listen, bool tunOn) : listen_(std::move(listen)), tunOn_(tunOn) {}
  tunnel(const tunnel&) = delete;
  tunnel& operator=(const tunnel&) = delete;

  // The mixed listener's address, "127.0.0.1:<port>".
  const std::string& addr() const { return listen_; }
  bool tunOn() const { return tunOn_; }

  // Bytes through the "proxy" outbound since the instance was created.
  std::atomic<int64_t> up{0};
  std::atomic<int64_t> down{0};

 private:
  std::string listen_;
  bool tunOn_ = false;
};

// The address for the mixed listener: "127.0.0.1:17890" when that port is free, else a
// port the system chooses. Only TCP is probed; the port is free again on return.
Result<std::string> pickListen();

// Turns a start error of the core into a message the user can act on.
Error friendlyErr(const std::string& coreError, bool tun);

// The pin with every ":" and "-" removed and letters in lower case ("AB:cd-EF" -> "abcdef").
std::string normalizePin(std::string_view pin);

}  // namespace tavrel
