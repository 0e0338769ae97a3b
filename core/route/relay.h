// Copying between the two sides of a routed connection. Each direction reads into its own
// buffer (or into one the writing side lends, see Stream::prepareWrite) and writes it out in
// full before reading again, so a slow reader holds the other side back (back-pressure) and
// memory stays at two buffers per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/stream.h"

namespace tavrel::core {

// How a relay went: bytes delivered each way and why it ended. Kept in plain fields of the
// relay's own frame (one add per chunk beside the idle watchdog's), read once at the end.
struct RelayStats {
  enum class End {
    Done,         // both directions finished (streams: end of stream each way)
    Idle,         // nothing moved for the idle time
    LocalRead,    // the first failure: reading the inbound side ...
    LocalWrite,   // ... writing it
    RemoteRead,   // ... reading the outbound side
    RemoteWrite,  // ... writing it
  };
  uint64_t up = 0;    // inbound side to outbound side
  uint64_t down = 0;  // outbound side to inbound side
  End end = End::Done;
  std::error_code error;  // of the first failure

  // "done", "idle timeout", "remote read: Connection reset by peer", ...
  std::string describe() const;
};

// Until both directions have ended. An end of stream on one side is passed on as a
// half-close; an error on either side closes both. No byte in either direction for `idle`
// closes both as well. Buffers start at `initialBuffer` and grow to `maxBuffer` under load.
// `a` is the inbound side.
asio::awaitable<RelayStats> relayStreams(Stream& a, Stream& b, std::chrono::milliseconds idle,
                                         std::size_t initialBuffer, std::size_t maxBuffer);

// Packets both ways between the inbound side `local` and the outbound side `remote`: what
// `local` reads goes to its destination through `remote`; what `remote` reads goes back to
// `local` marked with its source. Ends when either side fails or after `idle` of silence.
asio::awaitable<RelayStats> relayPackets(PacketConn& local, PacketConn& remote,
                                         std::chrono::milliseconds idle);

}  // namespace tavrel::core
