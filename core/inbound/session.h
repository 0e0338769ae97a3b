// One accepted client connection during its handshake: the stream, a read-ahead buffer,
// the handshake deadline and its entry for shutdown. The protocol handlers (SOCKS, HTTP)
// work on it and end by handing the stream to the router.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string_view>

#include "core/inbound/inbound.h"
#include "core/net/deadline.h"
#include "core/net/reader.h"
#include "core/registry.h"
#include "core/route/router.h"
#include "core/sessions.h"
#include "core/tracker.h"

namespace tavrel::core {

constexpr std::size_t kHandshakeLimit = 64 * 1024;

// The connections of one listener still in their handshake, oldest first. At the cap the
// oldest is closed to make room, so clients that connect and then say nothing, or a byte at
// a time, cannot keep a new client out. One thread (the instance's) uses it.
class HandshakeSlots {
 public:
  HandshakeSlots(std::size_t cap, std::chrono::milliseconds grace) : cap_(cap), grace_(grace) {}
  HandshakeSlots(const HandshakeSlots&) = delete;
  HandshakeSlots& operator=(const HandshakeSlots&) = delete;

  struct Holder {
    Stream* stream;
    bool* held;  // cleared when the slot is taken away
    std::chrono::steady_clock::time_point since;
  };
  using Slot = std::list<Holder>::iterator;

  Slot take(Stream* stream, bool* held);
  void give(Slot slot) { live_.erase(slot); }
  std::size_t size() const { return live_.size(); }

 private:
  std::size_t cap_;
  std::chrono::milliseconds grace_;
  std::list<Holder> live_;
};

struct ClientSession {
  ClientSession(asio::ip::tcp::socket sock, const InboundEnv& env, InboundMetadata md,
                HandshakeSlots* slots = nullptr);
  ~ClientSession() { handshakeDone(); }
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // The client has said what it wants: its handshake slot is free for another.
  void handshakeDone();

  // Sends `bytes` to the client; false when that failed.
  asio::awaitable<bool> send(std::string_view bytes);
  // Ends the handshake: the stream, with whatever was read ahead, goes to the router.
  // With `reply`, the client is answered once the outbound's dial has ended.
  asio::awaitable<void> route(Destination to, DialReply reply = nullptr);
  void close() { conn->close(); }

  const InboundEnv& env;
  InboundMetadata md;
  asio::ip::address local;  // the address the client connected to
  std::unique_ptr<Stream> conn;
  BufferedReader reader;
  Deadline handshake;
  Sessions::Entry entry;

 private:
  HandshakeSlots* slots_;
  bool held_ = false;
  HandshakeSlots::Slot slot_{};
};

}  // namespace tavrel::core
