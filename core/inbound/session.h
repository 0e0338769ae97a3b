// One accepted client connection during its handshake: the stream, a read-ahead buffer,
// the handshake deadline and its entry for shutdown. The protocol handlers (SOCKS, HTTP)
// work on it and end by handing the stream to the router.
#pragma once

#include <memory>
#include <string_view>

#include "core/inbound/inbound.h"
#include "core/net/deadline.h"
#include "core/net/reader.h"
#include "core/registry.h"
#include "core/sessions.h"
#include "core/tracker.h"

namespace tavrel::core {

constexpr std::size_t kHandshakeLimit = 64 * 1024;

struct ClientSession {
  ClientSession(asio::ip::tcp::socket sock, const InboundEnv& env, InboundMetadata md);

  // Sends `bytes` to the client; false when that failed.
  asio::awaitable<bool> send(std::string_view bytes);
  // Ends the handshake: the stream, with whatever was read ahead, goes to the router.
  asio::awaitable<void> route(Destination to);
  void close() { conn->close(); }

  const InboundEnv& env;
  InboundMetadata md;
  asio::ip::address local;  // the address the client connected to
  std::unique_ptr<Stream> conn;
  BufferedReader reader;
  Deadline handshake;
  Sessions::Entry entry;
};

}  // namespace tavrel::core
