// The official Hysteria2 server as a child process (tests/hy2peer), on 127.0.0.1 unless told.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavrel::test {

struct Hy2PeerSettings {
  std::string certFile, keyFile;
  std::string password = "correct horse";
  bool disableUdp = false;
  uint64_t bandwidth = 0;  // bytes per second each way; 0: unlimited
  uint16_t port = 0;       // 0: any free port
  std::string host = "127.0.0.1";  // the address it listens on
  // CIDR blocks of namespaces the test made, allowed besides loopback (listen and dial).
  std::string allow = "";
};

class Hy2Peer {
 public:
  explicit Hy2Peer(Hy2PeerSettings settings) : settings_(std::move(settings)) {}
  ~Hy2Peer() { stop(); }
  Hy2Peer(const Hy2Peer&) = delete;
  Hy2Peer& operator=(const Hy2Peer&) = delete;

  // Starts the server and waits until it listens; the error text on failure. A restart
  // keeps the port.
  std::string start();
  // SIGKILL: the server vanishes without closing its connections.
  void kill();
  void stop();
  uint16_t port() const { return port_; }

  static std::string binary();

 private:
  Hy2PeerSettings settings_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tavrel::test
