// The running proxy core of one connection, with its byte counters; the listen-port choice
// and the start-error messages.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/link.h"
#include "core/tracker.h"
#include "error.h"
#include "state/node.h"

namespace tavrel {

namespace core {
class Instance;
class LogSink;
}

// One running core instance. It is also the instance's connection tracker: connections that
// leave through the "proxy" outbound are counted, all others pass untouched.
class tunnel final : public core::ConnectionTracker {
 public:
  tunnel(std::string listen, bool tunOn);
  ~tunnel() override;
  tunnel(const tunnel&) = delete;
  tunnel& operator=(const tunnel&) = delete;

  // The mixed listener's address, "127.0.0.1:<port>".
  const std::string& addr() const { return listen_; }
  bool tunOn() const { return tunOn_; }
  // Closes the instance, then cancels its context. Idempotent.
  void close();

  // Waits at most `limit` for the server to answer (the QUIC handshake and the Hysteria2
  // authentication); the error text is the user's.
  Status checkServer(std::chrono::milliseconds limit);
  // Where the core's reports of the server link go (on the core's thread; must not block
  // it): up false when it failed for a while, with the user's text of the cause; up true
  // when it answers again.
  using LinkHandler = std::function<void(bool up, const std::string& cause)>;
  void onLink(LinkHandler handler);
  // The system woke from sleep (or its network changed in a way the core cannot see): the
  // core replaces a connection to the server that cannot work any more. Does not block.
  void networkChanged(bool wake);

  // Bytes through the "proxy" outbound since the instance was created. Only grow.
  std::atomic<int64_t> up{0};
  std::atomic<int64_t> down{0};

  // Tracker hooks, called by the core on its own thread.
  std::unique_ptr<core::Stream> routedConnection(std::unique_ptr<core::Stream> conn,
                                                 const core::InboundMetadata& md,
                                                 const core::Rule* rule,
                                                 const core::Outbound* outbound) override;
  std::unique_ptr<core::PacketConn> routedPacketConnection(std::unique_ptr<core::PacketConn> conn,
                                                           const core::InboundMetadata& md,
                                                           const core::Rule* rule,
                                                           const core::Outbound* outbound) override;
  std::shared_ptr<core::FlowTracker> routedFlow(const core::InboundMetadata& md,
                                                const core::Rule* rule,
                                                const core::Outbound* outbound) override;

 private:
  friend Result<std::shared_ptr<tunnel>> startTunnel(bool global, bool tun, const Node& node,
                                                     const std::vector<std::string>& serviceDomains,
                                                     std::shared_ptr<core::LogSink> log,
                                                     const std::string& tunHelper);
  std::string listen_;
  bool tunOn_ = false;
  void reportLink(const core::LinkReport& r);

  std::unique_ptr<core::Instance> inst_;
  std::function<void()> cancel_;
  std::mutex linkMu_;
  LinkHandler link_;
};

// Counts a packet-level flow into its tunnel. The tunnel outlives its flows: it owns the
// instance, and closing the instance ends every flow before the tunnel can go.
class flowCounter final : public core::FlowTracker {
 public:
  explicit flowCounter(tunnel* t) : t_(t) {}
  void countForward(uint64_t bytes) override;
  void countReverse(uint64_t bytes) override;

 private:
  tunnel* t_;
};

// The address for the mixed listener: "127.0.0.1:17890" when that port is free, else a
// port the system chooses. Only TCP is probed; the port is free again on return.
Result<std::string> pickListen();

// Builds, reads, creates and starts the core for `node`; errors are meant for the user.
// The core writes its log lines to `log` at the document's level (standard error without).
Result<std::shared_ptr<tunnel>> startTunnel(bool global, bool tun, const Node& node,
                                            const std::vector<std::string>& serviceDomains,
                                            std::shared_ptr<core::LogSink> log = nullptr,
                                            const std::string& tunHelper = {});

// Turns a start error of the core into a message the user can act on.
Error friendlyErr(const std::string& coreError, bool tun);
// The user's text for why the server did not answer.
std::string linkFaultText(core::LinkFault fault);

}  // namespace tavrel
