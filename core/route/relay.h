// Copying between the two sides of a routed connection. Each direction reads into its own
// buffer and writes it out in full before reading again, so a slow reader holds the other
// side back (back-pressure) and memory stays at two buffers per connection.
#pragma once

#include <chrono>

#include "core/stream.h"

namespace tavrel::core {

// Until both directions have ended. An end of stream on one side is passed on as a
// half-close; an error on either side closes both. No byte in either direction for `idle`
// closes both as well. Buffers start at `initialBuffer` and grow to `maxBuffer` under load.
asio::awaitable<void> relayStreams(Stream& a, Stream& b, std::chrono::milliseconds idle,
                                   std::size_t initialBuffer, std::size_t maxBuffer);

// Packets both ways between the inbound side `local` and the outbound side `remote`: what
// `local` reads goes to its destination through `remote`; what `remote` reads goes back to
// `local` marked with its source. Ends when either side fails or after `idle` of silence.
asio::awaitable<void> relayPackets(PacketConn& local, PacketConn& remote,
                                   std::chrono::milliseconds idle);

}  // namespace tavrel::core
