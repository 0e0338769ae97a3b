// Stream and datagram data of a Connection: the application's side (open, read, write,
// close, datagrams, HTTP/3 requests) and ngtcp2's callbacks that feed it.
#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <cstring>

#include "core/quic/connection.h"

namespace tavrel::core::quic {
namespace {

constexpr uint64_t kCancelled = NGHTTP3_H3_REQUEST_CANCELLED;
constexpr size_t kMaxChunk = 64 * 1024;
// A writer held back by a loss hole is woken when its unsent data falls below this.
constexpr uint64_t kHoleRefill = 128 * 1024;
// Data not yet sent is kept to an eighth of what is in flight, and at least this: enough
// for several pacing bursts between two acknowledgements (each wakes the writers), and
// little enough that it is still in the cache when it is packed and encrypted.
constexpr uint64_t kUnsentMin = 256 * 1024;

size_t varintLength(uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

// The largest payload p with 1 (frame type) + varint(p) + p <= room.
size_t datagramPayloadFitting(size_t room) {
  if (room < 2) return 0;
  size_t p = room - 1;
  while (p > 0 && 1 + varintLength(p) + p > room) --p;
  return p;
}

}  // namespace

std::shared_ptr<Connection::StreamState> Connection::stream(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Connection::enqueue(StreamState& s) {
  if (s.queued || s.blocked || s.stopped || !hasUnsent(s)) return;
  s.queued = true;
  sendable_.push_back(s.id);
}

size_t Connection::fillVecs(const StreamState& s, ngtcp2_vec* vecs, size_t max) const {
  if (s.sendIdxBase < s.txBase) {  // the cursor's chunk was acknowledged and dropped
    s.sendIdx = 0;
    s.sendIdxBase = s.txBase;
  }
  while (s.sendIdx < s.tx.size() && s.sendIdxBase + s.tx[s.sendIdx].size() <= s.txSent) {
    s.sendIdxBase += s.tx[s.sendIdx].size();
    ++s.sendIdx;
  }
  size_t n = 0;
  uint64_t offset = s.sendIdxBase;
  for (size_t i = s.sendIdx; i < s.tx.size() && n < max; ++i) {
    const auto& chunk = s.tx[i];
    const size_t skip = s.txSent > offset ? static_cast<size_t>(s.txSent - offset) : 0;
    vecs[n++] = {const_cast<uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
    offset += chunk.size();
  }
  return n;
}

void Connection::markSent(StreamState& s, size_t n, bool fin) {
  s.txSent += n;
  if (fin && s.txSent == s.txEnd) s.finSent = true;
  // A writer held back by a loss hole waits for its queued data to run low (see write).
  const uint64_t unsent = s.txEnd - s.txSent;
  if (unsent < s.txEnd - s.txAcked && unsent + n >= kHoleRefill && unsent < kHoleRefill) s.writable.notify();
}

Connection::SendRoom Connection::sendRoom() const {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  const uint64_t byPath = info.cwnd + info.cwnd / 4;
  const uint64_t limit = std::clamp<uint64_t>(byPath, config_.sendBufferMin, config_.sendBufferMax);
  return {limit, std::clamp<uint64_t>(info.bytes_in_flight / 8, std::min(kUnsentMin, limit), limit)};
}

void Connection::dropHeld(uint64_t n) {
  const bool wasFull = txHeld_ >= config_.sendBufferMax;
  txHeld_ -= std::min(n, txHeld_);
  // Writers of other streams may be waiting for the connection's room.
  if (wasFull && txHeld_ < config_.sendBufferMax)
    for (auto& [id, st] : streams_) st->writable.notify();
}

void Connection::release(StreamState& s) {
  dropHeld(s.txEnd - s.txAcked);
  s.tx.clear();
  s.txBase = s.txAcked = s.txEnd;
  s.sendIdx = 0;
  s.sendIdxBase = s.txBase;
  if (s.appClosed && s.quicClosed) streams_.erase(s.id);
}

asio::awaitable<Result<int64_t>> Connection::openStream() {
  for (;;) {
    if (closed_) co_return fail(closeReason_);
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      streams_.emplace(id, std::make_shared<StreamState>(id));
      co_return id;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(std::string("QUIC stream: ") + ngtcp2_strerror(rv));
    co_await streamCredit_.wait();
  }
}

uint64_t Connection::unreadBytes() const {
  uint64_t n = 0;
  for (const auto& [id, s] : streams_) n += s->rxBytes;
  return n;
}

size_t Connection::openStreams() const {
  size_t n = 0;
  for (const auto& [id, s] : streams_) n += s->appClosed ? 0 : 1;
  return n;
}

asio::awaitable<size_t> Connection::read(int64_t id, asio::mutable_buffer buf, std::error_code& ec) {
  ec.clear();
  for (;;) {
    auto s = stream(id);
    if (!s || s->appClosed) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    if (s->rxBytes > 0) {
      size_t want = std::min(buf.size(), s->rxBytes);
      auto* out = static_cast<uint8_t*>(buf.data());
      size_t got = 0;
      while (got < want) {
        auto& front = s->rx.front();
        size_t take = std::min(want - got, front.size() - s->rxHead);
        std::memcpy(out + got, front.data() + s->rxHead, take);
        got += take;
        s->rxHead += take;
        if (s->rxHead == front.size()) {
          s->rx.pop_front();
          s->rxHead = 0;
        }
      }
      s->rxBytes -= got;
      if (!closed_) {
        ngtcp2_conn_extend_max_stream_offset(conn_, id, got);
        ngtcp2_conn_extend_max_offset(conn_, got);
        scheduleWrite();
      }
      co_return got;
    }
    if (buf.size() == 0) co_return 0;
    if (s->finReceived) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (s->resetReceived) {
      ec = asio::error::connection_reset;
      co_return 0;
    }
    if (closed_) {
      ec = asio::error::connection_aborted;
      co_return 0;
    }
    co_await s->readable.wait();
  }
}

std::error_code Connection::writeError(const StreamState* s) const {
  if (!s || s->appClosed) return asio::error::operation_aborted;
  if (closed_) return asio::error::connection_aborted;
  if (s->stopped || s->quicClosed) return asio::error::connection_reset;
  if (s->finQueued) return asio::error::shut_down;
  return {};
}

asio::awaitable<size_t> Connection::writeRoom(int64_t id, size_t want, size_t atLeast, std::error_code& ec) {
  for (;;) {
    auto s = stream(id);
    ec = writeError(s.get());
    if (ec || want == 0) co_return 0;
    // Held counts from the first unacknowledged byte, so one lost packet makes everything
    // sent after it count until its retransmission is acknowledged, a round trip or more.
    // Past the path's limit a writer may still keep a quarter of it queued unsent, so that
    // loss does not starve the controller; holes may grow the stream to four limits.
    // Data not yet sent is kept to an eighth of what is in flight (at least kUnsentMin):
    // enough that pacing never runs dry between two acknowledgements, where the window alone
    // (twice the path's product and more) let megabytes wait in memory and go cold.
    const uint64_t held = s->txEnd - s->txAcked;
    const uint64_t unsent = s->txEnd - s->txSent;
    const SendRoom path = sendRoom();
    uint64_t room = held < path.limit ? path.limit - held : 0;
    if (held < 4 * path.limit && unsent < path.limit / 4)
      room = std::max<uint64_t>(room, std::min(path.limit / 4 - unsent, 4 * path.limit - held));
    room = unsent < path.unsentCap ? std::min(room, path.unsentCap - unsent) : 0;
    room = txHeld_ < config_.sendBufferMax ? std::min<uint64_t>(room, config_.sendBufferMax - txHeld_) : 0;
    if (room == 0 || room < std::min(want, atLeast)) {
      co_await s->writable.wait();
      continue;
    }
    co_return static_cast<size_t>(std::min<uint64_t>(want, room));
  }
}

void Connection::writeChunk(int64_t id, Chunk chunk) {
  auto s = stream(id);
  if (chunk.empty() || writeError(s.get())) return;
  const size_t n = chunk.size();
  s->tx.push_back(std::move(chunk));
  s->txEnd += n;
  txHeld_ += n;
  enqueue(*s);
  scheduleWrite();
}

asio::awaitable<size_t> Connection::write(int64_t id, asio::const_buffer buf, std::error_code& ec) {
  const auto* p = static_cast<const uint8_t*>(buf.data());
  size_t left = buf.size();
  ec.clear();
  while (left > 0) {
    const size_t take = co_await writeRoom(id, std::min(left, kMaxChunk), 1, ec);
    if (ec) co_return buf.size() - left;
    writeChunk(id, Chunk(p, p + take));
    p += take;
    left -= take;
  }
  co_return buf.size();
}

void Connection::shutdownWrite(int64_t id) {
  auto s = stream(id);
  if (!s || s->finQueued || s->appClosed || closed_) return;
  s->finQueued = true;
  enqueue(*s);
  scheduleWrite();
}

void Connection::closeStream(int64_t id) {
  auto s = stream(id);
  if (!s || s->appClosed) return;
  s->appClosed = true;
  s->readable.notify();
  s->writable.notify();
  if (!closed_ && !s->quicClosed) {
    if (s->finQueued && !s->stopped) {
      // Let the data we finished sending arrive; stop only the reading side.
      if (!s->finReceived && !s->resetReceived) ngtcp2_conn_shutdown_stream_read(conn_, 0, id, kCancelled);
    } else {
      ngtcp2_conn_shutdown_stream(conn_, 0, id, kCancelled);
    }
    // Unread data will never be read: give its flow-control credit back.
    if (s->rxBytes > 0) ngtcp2_conn_extend_max_offset(conn_, s->rxBytes);
    s->rx.clear();
    s->rxBytes = 0;
    scheduleWrite();
  }
  if (s->quicClosed || closed_) streams_.erase(id);
}

size_t Connection::maxDatagramPayload() const {
  if (!conn_ || !ready_ || closed_) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) return 0;
  size_t byFrame = datagramPayloadFitting(static_cast<size_t>(std::min<uint64_t>(remote->max_datagram_frame_size, 65535)));
  // A short-header packet: first byte, destination connection id, packet number (at most 4
  // bytes) and the AEAD tag.
  const size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16;
  size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  size_t byPath = path > overhead ? datagramPayloadFitting(path - overhead) : 0;
  return std::min(byFrame, byPath);
}

bool Connection::sendDatagram(std::span<const uint8_t> data) {
  if (closed_ || data.empty() || data.size() > maxDatagramPayload()) return false;
  if (datagrams_.size() >= config_.datagramQueue) return false;
  datagrams_.emplace_back(data.begin(), data.end());
  scheduleWrite();
  return true;
}

asio::awaitable<Result<H3Response>> Connection::request(const std::vector<Header>& headers,
                                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!ready_ || closed_) co_return fail(closed_ ? closeReason_ : "the connection is not ready");
  int64_t id = -1;
  for (;;) {
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) break;
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(std::string("QUIC stream: ") + ngtcp2_strerror(rv));
    const bool credit = co_await streamCredit_.wait(deadline);
    if (!credit) co_return fail("the server did not answer in time");
    if (closed_) co_return fail(closeReason_);
  }
  if (auto st = h3_->submit(id, headers); !st) co_return std::unexpected(st.error());
  scheduleWrite();
  for (;;) {
    if (closed_) co_return fail(closeReason_);
    const H3Response* r = h3_->response(id);
    if (r && r->done) {
      H3Response out = *r;
      h3_->forget(id);
      if (!out.error.empty()) co_return fail(out.error);
      co_return out;
    }
    const bool answered = co_await responses_.wait(deadline);
    if (!answered) {
      h3_->forget(id);
      co_return fail("the server did not answer in time");
    }
  }
}

// --- ngtcp2 callbacks -------------------------------------------------------------------

int Connection::onRecvStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  if (auto s = stream(id)) {
    if (s->appClosed) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
      ngtcp2_conn_extend_max_offset(conn_, len);
      return 0;
    }
    if (len > 0) {
      // Packets append to the last chunk while it has room. A new chunk is sized by what is
      // waiting, so a reader that keeps up holds one packet's worth and a backlog grows the
      // chunks (to kMaxChunk) instead of allocating once per packet.
      if (s->rx.empty() || s->rx.back().capacity() - s->rx.back().size() < len) {
        std::vector<uint8_t> chunk;
        chunk.reserve(std::max(len, std::min(s->rxBytes + len, kMaxChunk)));
        s->rx.push_back(std::move(chunk));
      }
      s->rx.back().insert(s->rx.back().end(), data, data + len);
      s->rxBytes += len;
    }
    if (fin) s->finReceived = true;
    s->readable.notify();
    return 0;
  }
  if (!h3_) {
    early_.push_back({id, std::vector<uint8_t>(data, data + len), fin});
    return 0;
  }
  return feedH3(id, {data, len}, fin);
}

int Connection::feedH3(int64_t id, std::span<const uint8_t> data, bool fin) {
  auto consumed = h3_->read(id, data, fin);
  if (!consumed) {
    callbackError_ = consumed.error().text;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_conn_extend_max_stream_offset(conn_, id, *consumed);
  ngtcp2_conn_extend_max_offset(conn_, *consumed);
  return 0;
}

int Connection::onAcked(int64_t id, uint64_t offset, uint64_t len) {
  if (auto s = stream(id)) {
    if (offset + len > s->txAcked) {
      dropHeld(offset + len - s->txAcked);
      s->txAcked = offset + len;
    }
    while (!s->tx.empty() && s->txBase + s->tx.front().size() <= s->txAcked) {
      s->txBase += s->tx.front().size();
      s->tx.pop_front();
      if (s->sendIdx > 0) --s->sendIdx;
    }
    s->writable.notify();
    return 0;
  }
  if (h3_ && nghttp3_conn_add_ack_offset(h3_->native(), id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Connection::onStreamClose(uint32_t flags, int64_t id, uint64_t code) {
  if (auto s = stream(id)) {
    s->quicClosed = true;
    if (!s->finReceived) s->resetReceived = true;
    s->readable.notify();
    s->writable.notify();
    release(*s);
    return 0;
  }
  if (!h3_) return 0;
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  int rv = nghttp3_conn_close_stream(h3_->native(), id, code);
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Connection::onStreamReset(int64_t id) {
  if (auto s = stream(id)) {
    s->resetReceived = true;
    s->readable.notify();
    return 0;
  }
  if (h3_ && nghttp3_conn_shutdown_stream_read(h3_->native(), id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Connection::onStopSending(int64_t id) {
  if (auto s = stream(id)) {
    s->stopped = true;
    s->writable.notify();
    return 0;
  }
  if (h3_ && nghttp3_conn_shutdown_stream_read(h3_->native(), id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Connection::onExtendStreamData(int64_t id) {
  if (auto s = stream(id)) {
    s->blocked = false;
    enqueue(*s);
    return 0;
  }
  if (h3_ && nghttp3_conn_unblock_stream(h3_->native(), id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

}  // namespace tavrel::core::quic
