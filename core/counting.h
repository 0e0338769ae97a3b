// Counting wrappers: every read and write adds its byte count to a caller's counter with
// one relaxed atomic add. A null counter is not counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/stream.h"

namespace tavrel::core {

using Counter = std::atomic<int64_t>;

std::unique_ptr<Stream> countStream(std::unique_ptr<Stream> inner, Counter* readBytes,
                                    Counter* writeBytes);

std::unique_ptr<PacketConn> countPackets(std::unique_ptr<PacketConn> inner, Counter* readBytes,
                                         Counter* writeBytes, Counter* readPackets = nullptr,
                                         Counter* writePackets = nullptr);

}  // namespace tavrel::core
