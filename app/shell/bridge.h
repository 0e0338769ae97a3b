// The page bridge: a loopback HTTP server that serves the page, carries the page's method
// calls to the method table and streams events to it (a WebSocket at "/api/events").
//
// It can start connections, so only the holder of the one-time address gets in: that address
// is exchanged once for an HttpOnly, SameSite=Strict cookie, and every other request needs the
// cookie, the bridge's own Host (no DNS rebinding) and no foreign Origin.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "shell/embedded.h"
#include "shell/methods.h"

namespace tavrel {

class Bridge {
 public:
  using Caller = std::function<MethodResult(const std::string& name, const nlohmann::json& args)>;

  static constexpr size_t kMaxBody = 1 << 20;

  // `page` is served at "/" ("/" is index.html); `script` at "/tavrel-bridge.js".
  Bridge(Caller caller, std::span<const EmbeddedFile> page, std::string_view script);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Listens on 127.0.0.1 on a port the system chooses and serves on a thread of its own.
  Status start();
  // Ends every event stream and the server; calls under way finish first.
  void stop();

  int port() const;
  // "http://127.0.0.1:PORT/auth?t=SECRET": valid once. Never logged or stored.
  std::string oneTimeAddress() const;

  // Any thread: queues the event for every open event stream.
  void publish(const std::string& name, const nlohmann::ordered_json& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel
