// Connection lifecycle: the socket, the handshake, the three loop entry points, the packet
// writer and closing. Stream and datagram data live in connection_streams.cpp.
#include "core/quic/connection.h"

#include <gnutls/crypto.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/net/socket_mark.h"
#ifdef TAVREL_OWN_NGTCP2
#include "tavrel_cc_api.h"
#endif

namespace tavrel::core::quic {
namespace {

// Checked between batches, so one readable event handles up to four full batches of 16 before it
// acknowledges and yields. Whatever is left keeps the socket readable, and readLoop() comes
// straight back for it.
constexpr size_t kMaxPacketsPerRead = 64;
constexpr size_t kRecvBatch = 16;
// Receive buffer per packet, and the largest UDP payload we announce to the server.
constexpr size_t kRxSlot = 2048;
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kMaxPacket = 1500;

// ngtcp2's timestamps are steady_clock nanoseconds. armTimer() turns its expiry values straight
// back into steady_clock time points, so both sides must stay on this clock.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * NGTCP2_MILLISECONDS; }

Connection* self(void* user) { return static_cast<Connection*>(user); }

// The decrypt callback has no user data; this names the connection whose packet is being
// read, so that only packets that decrypt count as signs of life.
thread_local bool* packetAuthentic = nullptr;

// Runs inside ngtcp2_conn_read_pkt(), while onReadable() has packetAuthentic pointing at a local
// flag; elsewhere the pointer is null and nothing is noted. A datagram may hold several QUIC
// packets, and one that decrypts is enough to set the flag.
int decryptAndNote(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                   const uint8_t* ciphertext, size_t len, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
                   size_t aadlen) {
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ciphertext, len, nonce, noncelen, aad, aadlen);
  if (rv == 0 && packetAuthentic) *packetAuthentic = true;
  return rv;
}

// QUIC carries TLS alerts as transport errors 0x100 to 0x1ff with the alert in the low byte: error
// 0x12a is reported as alert 42. The peer's own reason text, if it sent one, is appended.
std::string describeRemoteClose(const ngtcp2_ccerr& err) {
  std::string reason(reinterpret_cast<const char*>(err.reason), err.reasonlen);
  std::string text;
  if (err.type == NGTCP2_CCERR_TYPE_TRANSPORT && err.error_code >= 0x100 && err.error_code <= 0x1ff) {
    text = "the server refused the TLS handshake (alert " + std::to_string(err.error_code - 0x100) + ")";
  } else if (err.type == NGTCP2_CCERR_TYPE_APPLICATION && err.error_code == NGHTTP3_H3_NO_ERROR) {
    text = "the server closed the connection";
  } else {
    text = "the server closed the connection (error " + std::to_string(err.error_code) + ")";
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace

std::shared_ptr<Connection> Connection::create(asio::any_io_executor strand, Config config) {
  return std::shared_ptr<Connection>(new Connection(std::move(strand), std::move(config)));
}

Connection::Connection(asio::any_io_executor strand, Config config)
    : ex_(std::move(strand)), config_(std::move(config)), sock_(ex_), timer_(ex_), batch_(kMaxPacket) {
  rxbuf_.resize(kRecvBatch * kRxSlot);
  txbuf_.resize(kMaxPacket);
}

// teardown() leaves conn_ in place, so code still on the stack after a close can go on using it;
// it is freed only here. The body runs before the members are destroyed, so tls_ still exists
// while ngtcp2 lets go of it.
Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
}

// vsnprintf returns the length the whole line would have had, not what it wrote, so the length is
// cut to the 1023 characters that fit.
void Connection::tracePrintf(void* user, const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n > 0) self(user)->config_.trace(std::string_view(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1)));
}

// Each callback that needs the connection gets it from the user pointer given to
// ngtcp2_conn_client_new(). They run in the middle of an ngtcp2 call, and a failure they return
// comes back as that call's error, which ends in handleError().
ngtcp2_callbacks Connection::callbacks() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = decryptAndNote;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = len;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  };
  // Only noted here, because ngtcp2 is still processing the packet: afterRead() checks the ALPN
  // and sets up HTTP/3 once the read calls have returned.
  cb.handshake_completed = [](ngtcp2_conn*, void* user) {
    self(user)->handshakeDone_ = true;
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                           void* user, void*) { return self(user)->onRecvStreamData(flags, id, data, len); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
    return self(user)->onAcked(id, offset, len);
  };
  cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
    return self(user)->onStreamClose(flags, id, code);
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
    return self(user)->onStreamReset(id);
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    return self(user)->onStopSending(id);
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    return self(user)->onExtendStreamData(id);
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* user) {
    self(user)->streamCredit_.notify();
    return 0;
  };
  cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
    if (self(user)->onDatagram) self(user)->onDatagram({data, len});
    return 0;
  };
  return cb;
}

Status Connection::start() {
  std::error_code ec;
  sock_.open(config_.server.protocol(), ec);
  // The mark goes on before connect(), since connecting a UDP socket already picks the route and
  // the local address that is read back below.
  if (!ec) ec = markSocket(sock_.native_handle(), config_.socketMark);
  if (!ec) sock_.connect(config_.server, ec);
  if (ec) return fail("cannot reach the server: " + ec.message());
  // Larger buffers ride out bursts; the kernel may cap them, which is fine.
  setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  auto local = sock_.local_endpoint(ec);
  if (ec) return fail("cannot reach the server: " + ec.message());
  std::memcpy(&local_, local.data(), local.size());
  localLen_ = static_cast<socklen_t>(local.size());
  std::memcpy(&remote_, config_.server.data(), config_.server.size());
  remoteLen_ = static_cast<socklen_t>(config_.server.size());

  auto tls = TlsSession::create(config_.tls);
  if (!tls) return std::unexpected(tls.error());
  tls_ = std::move(*tls);

  ngtcp2_cid dcid{}, scid{};
  // QUIC wants at least 8 random bytes in a client's first destination ID and allows at most 20 in
  // any version 1 ID.
  dcid.datalen = 18;
  scid.datalen = 17;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  switch (config_.congestion) {
    case Congestion::Cubic: settings.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case Congestion::Bbr: settings.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case Congestion::LossTolerant:
#ifdef TAVREL_OWN_NGTCP2
      settings.cc_algo = NGTCP2_CC_ALGO_TAVREL;
#else
      // Builds against the system's ngtcp2 (the fuzz targets, which never connect) lack it.
      settings.cc_algo = NGTCP2_CC_ALGO_BBR;
#endif
      break;
  }
  settings.handshake_timeout = ns(config_.handshakeTimeout);
  // The ceiling to which ngtcp2 may grow a stream's window; taking the larger value keeps it from
  // falling below the initial window.
  settings.max_stream_window = std::max(config_.streamWindowMax, config_.streamWindow);
#ifndef NDEBUG
  // Debug builds can print ngtcp2's packet trace.
  if (config_.trace && std::getenv("TAVREL_QUIC_TRACE")) settings.log_printf = tracePrintf;
#endif

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // "Local" means the streams we open, so this is how much the server may send on a request before
  // we extend the window.
  params.initial_max_stream_data_bidi_local = config_.streamWindow;
  params.initial_max_stream_data_bidi_remote = 64 * 1024;
  params.initial_max_stream_data_uni = 1 << 20;
  params.initial_max_data = config_.connectionWindow;
  // An HTTP/3 server needs no bidirectional streams of its own, so it gets none. Its control
  // stream and the two QPACK streams are unidirectional and fit well within the 16.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout = ns(config_.idleTimeout);
  params.max_datagram_frame_size = config_.maxDatagramFrameSize;
  // Anything larger would be cut to the receive slot, and onReadable() skips truncated datagrams,
  // so the announced limit has to follow the slot size.
  params.max_udp_payload_size = kRxSlot;

  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), localLen_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remoteLen_},
                   nullptr};
  ngtcp2_callbacks cb = callbacks();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, this);
  if (rv != 0) return fail(std::string("QUIC setup: ") + ngtcp2_strerror(rv));
  tls_->attach(conn_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns(config_.keepAlive));
  if (config_.sendRate) setSendRate(config_.sendRate);
  return {};
}

// May be called before the connection exists: the rate is then only stored, and start() applies it
// once conn_ is made. Zero returns the loss-tolerant controller to its adaptive mode; connections
// on Cubic or BBR ignore the call.
void Connection::setSendRate(uint64_t bytesPerSecond) {
  config_.sendRate = bytesPerSecond;
#ifdef TAVREL_OWN_NGTCP2
  if (conn_) tavrel_conn_set_send_rate(conn_, bytesPerSecond, now());
#endif
}

// Starts the reader, sends the first flight and arms the timer for retransmissions and the
// handshake timeout, then sleeps until afterRead() sets ready_ or teardown() sets closed_. The
// loop rechecks both after every wake-up. A failure carries the reason teardown() stored.
asio::awaitable<Status> Connection::connect() {
  if (auto st = start(); !st) {
    teardown(st.error().text);
    co_return st;
  }
  asio::co_spawn(ex_, readLoop(shared_from_this()), asio::detached);
  writePackets();
  armTimer();
  while (!ready_ && !closed_) co_await state_.wait();
  if (closed_) co_return fail(closeReason_);
  co_return Status{};
}

// Holding self by value keeps the connection alive while the loop waits, so letting go of the
// outside pointers does not end it; teardown() does, by closing the socket.
asio::awaitable<void> Connection::readLoop(std::shared_ptr<Connection> self) {
  while (!self->closed_) {
    std::error_code ec;
    co_await self->sock_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Checked before ec: our own close also aborts the wait, and must not be reported as a network
    // error.
    if (self->closed_) break;
    if (ec) {
      self->teardown("network error: " + ec.message(), Ending::Lost);
      break;
    }
    self->onReadable();
  }
}

// Entry point 1: the socket is readable.
void Connection::onReadable() {
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), localLen_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remoteLen_},
                   nullptr};
  ngtcp2_pkt_info pi{};
  ReceivedDatagram got[kRecvBatch];
  for (size_t total = 0; total < kMaxPacketsPerRead && !closed_;) {
    int err = 0;
    const size_t n = receiveBatch(sock_.native_handle(), rxbuf_.data(), kRxSlot, kRecvBatch, got, err);
    for (size_t j = 0; j < n && !closed_; ++j) {
      // Larger than the payload size we announced: not a packet of this connection.
      if (got[j].truncated) continue;
      bool authentic = false;
      packetAuthentic = &authentic;
      int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, rxbuf_.data() + j * kRxSlot, got[j].len, now());
      packetAuthentic = nullptr;
      if (rv != 0) {
        handleError(rv);
        return;
      }
      if (authentic) lastReceived_ = std::chrono::steady_clock::now();
    }
    // Packets received ahead of the error have been processed by now, so a close from the server
    // among them wins over the socket error.
    if (err != 0) {
      // A connected UDP socket reports the ICMP "port unreachable" of an earlier packet here.
      teardown(err == ECONNREFUSED ? "the server is unreachable (connection refused)"
                                   : std::string("network error: ") + std::strerror(err),
               Ending::Lost);
      return;
    }
    total += n;
    if (n < kRecvBatch) break;
  }
  // Once for the whole read: HTTP/3 has to be set up before writePackets() can send its streams,
  // the acknowledgements of many packets can share one, and the timer is set from the state after
  // both.
  afterRead();
  if (closed_) return;
  writePackets();
  armTimer();
}

// Completes the move to ready, once, on the first read that finds the handshake done. connect() is
// woken at the very end, so its caller finds h3_ in place and the early stream data already fed.
void Connection::afterRead() {
  if (!handshakeDone_ || ready_ || closed_) return;
  if (tls_->alpn() != config_.tls.alpn) return teardown("the server did not accept HTTP/3");
  auto h3 = H3Client::create(conn_);
  if (!h3) {
    ngtcp2_ccerr err;
    ngtcp2_ccerr_default(&err);
    ngtcp2_ccerr_set_application_error(&err, NGHTTP3_H3_INTERNAL_ERROR, nullptr, 0);
    return closeWith(err, h3.error().text);
  }
  h3_ = std::move(*h3);
  h3_->onResponse = [this] { responses_.notify(); };
  // The list is taken out before the replay. A failure is handled as if a callback had returned it
  // during a packet read, so callbackError_ supplies the reason when it is set.
  for (auto& e : std::exchange(early_, {})) {
    if (feedH3(e.id, e.data, e.fin) != 0) return handleError(NGTCP2_ERR_CALLBACK_FAILURE);
  }
  ready_ = true;
  state_.notify();
}

// Entry point 2: the timer fired.
void Connection::onTimer() {
  if (closed_) return;
  // Comes before ngtcp2's own expiry, which would answer silence with further probes. It applies
  // only once ready; until then the handshake timeout decides.
  if (ready_ && awaitingAck() && std::chrono::steady_clock::now() >= unansweredDeadline()) {
    ngtcp2_ccerr err;
    ngtcp2_ccerr_default(&err);
    return closeWith(err, "the server stopped answering", Ending::Lost);
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now());
  if (rv != 0) return handleError(rv);
  writePackets();
  armTimer();
}

// Entry point 3: the application queued data (coalesced until the strand is free).
void Connection::scheduleWrite() {
  if (writePosted_ || closed_) return;
  writePosted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    // Cleared before writing, so data queued during the write posts another round instead of being
    // left behind.
    self->writePosted_ = false;
    if (self->closed_) return;
    self->writePackets();
    self->armTimer();
  });
}

bool Connection::awaitingAck() const {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  return info.bytes_in_flight > 0;
}

bool Connection::quiet() const {
  constexpr ngtcp2_tstamp kSoon = 100 * NGTCP2_MILLISECONDS;
  // An expiry of UINT64_MAX means no timer at all and counts as quiet; an acknowledgement or
  // keep-alive due within 100 ms does not.
  return !awaitingAck() && ngtcp2_conn_get_expiry(conn_) > now() + kSoon;
}

// Silence counts from the later of the last packet heard and the moment we began to wait for
// an acknowledgement: a quiet connection that sends again gets the whole time to be answered.
std::chrono::steady_clock::time_point Connection::unansweredDeadline() const {
  // With a 5 s timeout, a last packet heard at 10 s and a wait begun at 40 s, the deadline is 45
  // s, not 15 s.
  return std::max(lastReceived_, ackWaitStart_) + config_.unansweredTimeout;
}

void Connection::armTimer() {
  if (closed_) return;
  // ngtcp2 is told only when the connection goes from idle to having streams or back. The minimum
  // means the busy interval can shorten the keep-alive but not lengthen it.
  if (const bool busy = !streams_.empty(); busy != busy_) {
    busy_ = busy;
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(busy ? std::min(config_.keepAlive, config_.busyKeepAlive)
                                                      : config_.keepAlive));
  }
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  const bool waiting = ready_ && awaitingAck();
  // Stamped only when a wait begins. Later sends while data is still in flight do not move it, so
  // a dead path cannot keep postponing its deadline by retransmitting.
  if (waiting && !waitingForAck_) ackWaitStart_ = std::chrono::steady_clock::now();
  waitingForAck_ = waiting;
  if (waiting) {
    const auto deadline = unansweredDeadline();
    expiry = std::min<ngtcp2_tstamp>(
        expiry, static_cast<ngtcp2_tstamp>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count()));
  }
  // Called after every read and write: re-arming the kernel timer each time cost more than
  // the crypto. A deadline already due runs from the queue; the timer moves only when the
  // deadline comes earlier (firing early is harmless: onTimer re-arms).
  if (expiry == UINT64_MAX) return;
  if (expiry <= now()) {
    // Posted rather than called, since onTimer() ends in armTimer() and would recurse. The flag
    // keeps one such run queued at a time, however many reads and writes find the deadline due.
    if (!expiryPosted_) {
      expiryPosted_ = true;
      asio::post(ex_, [self = shared_from_this()] {
        self->expiryPosted_ = false;
        self->onTimer();
      });
    }
    return;
  }
  // If the timer is set for 50 ms and the deadline moves to 80 ms, it stays: it fires at 50, finds
  // nothing due, and is armed again for 80.
  if (timerArmed_ && armedExpiry_ <= expiry) return;
  armedExpiry_ = expiry;
  timerArmed_ = true;
  // Moving the timer cancels the old wait, but a handler that was already queued still runs
  // without an error. Its outdated generation makes it return before it clears timerArmed_ for the
  // new wait. The weak pointer keeps a distant deadline from holding the connection alive.
  const uint64_t generation = ++timerGeneration_;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this(), generation](const std::error_code& ec) {
    auto self = weak.lock();
    if (!self || generation != self->timerGeneration_) return;
    self->timerArmed_ = false;
    if (!ec) self->onTimer();
  });
}

// True only when the whole batch went out. After false the caller must stop writing: either
// sendBlocked_ is set and the wait below resumes the work, or the connection has been torn down.
bool Connection::flushBatch() {
  int err = 0;
  switch (batch_.flush(sock_.native_handle(), err)) {
    case UdpBatch::Sent::All:
      return true;
    case UdpBatch::Sent::WouldBlock:
      // The rest stays queued until the socket drains.
      sendBlocked_ = true;
      sock_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](const std::error_code& ec) {
        self->sendBlocked_ = false;
        if (ec || self->closed_) return;
        self->writePackets();
        self->armTimer();
      });
      return false;
    case UdpBatch::Sent::Failed:
      teardown(err == ECONNREFUSED ? "the server is unreachable (connection refused)"
                                   : std::string("network error: ") + std::strerror(err),
               Ending::Lost);
      return false;
  }
  return false;
}

// Each turn of the loop offers ngtcp2 one source for the current packet: HTTP/3 streams first,
// then datagrams, then raw streams. With none of them it still calls the stream writer with id -1,
// which sends what ngtcp2 itself owes, such as acknowledgements and retransmissions, or finishes a
// packet left open. The loop ends at the burst limit, or when ngtcp2 returns 0 because nothing is
// left or congestion control forbids more.
void Connection::writePackets() {
  if (closed_ || sendBlocked_) return;
  // Packets left from a blocked send go out before new ones are made; if they still cannot,
  // nothing new is built.
  if (!batch_.empty() && !flushBatch()) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now();
  const size_t maxUdp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxPacket);
  // A quantum of 65,536 bytes with 1,200-byte packets allows 54 of them, cut to what the batch
  // holds. A quantum smaller than one packet still allows one, or nothing would ever be sent.
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // A burst is what one send carries: a quantum one packet larger than the batch cost a
  // second send (and system call) for a lone packet after every burst.
  const size_t maxPkts = std::clamp<size_t>(quantum / std::max<size_t>(maxUdp, 1), 1, UdpBatch::capacity(maxUdp));

  for (size_t pkts = 0; pkts < maxPkts;) {
    // After NGTCP2_ERR_WRITE_MORE ngtcp2 must be given the same buffer again. The loop relies on
    // next() returning the same slot until commit(), and so commits only finished packets.
    uint8_t* out = batch_.next(maxUdp);
    if (!out) {
      if (!flushBatch()) break;
      out = batch_.next(maxUdp);
    }
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec h3vec[16];
    ngtcp2_vec vec[16];
    size_t vcnt = 0;
    bool fromH3 = false;
    std::shared_ptr<StreamState> raw;

    if (h3_) {
      nghttp3_ssize n = nghttp3_conn_writev_stream(h3_->native(), &sid, &fin, h3vec, 16);
      if (n < 0) {
        ngtcp2_ccerr err;
        ngtcp2_ccerr_default(&err);
        ngtcp2_ccerr_set_application_error(&err, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)),
                                           nullptr, 0);
        return closeWith(err, std::string("HTTP/3: ") + nghttp3_strerror(static_cast<int>(n)));
      }
      // The stream id decides, not n: a stream that only has its end left to send comes back with
      // no data and fin set.
      if (sid != -1) {
        fromH3 = true;
        for (nghttp3_ssize i = 0; i < n; ++i) vec[vcnt++] = {h3vec[i].base, h3vec[i].len};
      }
    }

    ngtcp2_ssize nwrite = 0;
    ngtcp2_ssize ndatalen = -1;
    if (!fromH3 && !datagrams_.empty() && ready_) {
      int accepted = 0;
      ngtcp2_vec d{datagrams_.front().data(), datagrams_.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, out, maxUdp, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &d, 1, ts);
      // Popped before the result is looked at, because a datagram can be taken into a packet that
      // still has room. One that was not accepted stays at the front for the next packet.
      if (accepted) datagrams_.pop_front();
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {  // larger than the peer takes: drop it
        datagrams_.pop_front();
        continue;
      }
      if (nwrite == NGTCP2_ERR_INVALID_STATE) {  // the peer takes no datagrams
        datagrams_.clear();
        continue;
      }
    } else {
      if (!fromH3) {
        // Takes the first queued stream that can send now. Ids of streams that are gone, blocked,
        // stopped or out of data leave the queue here.
        while (!sendable_.empty() && !raw) {
          raw = stream(sendable_.front());
          sendable_.pop_front();
          if (raw) raw->queued = false;
          if (raw && (raw->blocked || raw->stopped || !hasUnsent(*raw))) raw.reset();
        }
        if (raw) {
          sid = raw->id;
          vcnt = fillVecs(*raw, vec, 16);
          uint64_t offered = 0;
          for (size_t i = 0; i < vcnt; ++i) offered += vec[i].len;
          // The end may be marked only if this call offers everything up to it. With 1,000 bytes
          // sent and the end at 1,500, offering 500 sets fin; if 16 pieces cover just 400, fin
          // waits for a later call.
          fin = raw->finQueued && raw->txSent + offered == raw->txEnd;
        }
      }
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, maxUdp, &ndatalen, flags, sid, vec,
                                         vcnt, ts);
      if (nwrite < 0) {
        switch (nwrite) {
          // Only this stream is out of flow-control credit. It is set aside and the loop goes on,
          // so other streams can still use the packet.
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            if (fromH3) nghttp3_conn_block_stream(h3_->native(), sid);
            if (raw) raw->blocked = true;
            continue;
          case NGTCP2_ERR_STREAM_SHUT_WR:
          case NGTCP2_ERR_STREAM_NOT_FOUND:
            if (fromH3) nghttp3_conn_shutdown_stream_write(h3_->native(), sid);
            if (raw) raw->stopped = true;
            continue;
          // The data is in the packet and there is room for more. The amount must be recorded now,
          // since the next turn starts with a fresh ndatalen and would offer the same bytes again.
          case NGTCP2_ERR_WRITE_MORE:
            if (fromH3) nghttp3_conn_add_write_offset(h3_->native(), sid, static_cast<size_t>(ndatalen));
            if (raw) {
              markSent(*raw, static_cast<size_t>(ndatalen), fin);
              enqueue(*raw);
            }
            continue;
          default:
            break;
        }
      }
      // -1 means no stream data went in, while 0 can be a real frame carrying only the end of the
      // stream, so it has to be recorded too.
      if (nwrite >= 0 && ndatalen >= 0) {
        if (fromH3) nghttp3_conn_add_write_offset(h3_->native(), sid, static_cast<size_t>(ndatalen));
        if (raw) markSent(*raw, static_cast<size_t>(ndatalen), fin);
      }
      if (raw) {
        // Not written (packet full or connection flow control): it goes first next time.
        if (ndatalen < 0 && hasUnsent(*raw) && !raw->queued) {
          sendable_.push_front(raw->id);
          raw->queued = true;
        } else {
          enqueue(*raw);
        }
      }
    }
    if (nwrite < 0) return handleError(static_cast<int>(nwrite));
    if (nwrite == 0) break;
    batch_.commit(static_cast<size_t>(nwrite));
    ++pkts;
  }
  if (!batch_.empty()) flushBatch();
  // Tells ngtcp2 when the burst was sent, so its pacing can set the time of the next one, which
  // armTimer() then picks up through the expiry.
  if (!closed_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// Sorts ngtcp2 errors by whether the server should be told. A close already under way, a timeout
// or a dropped connection goes straight to teardown(); the rest send a close packet first.
void Connection::handleError(int rv) {
  if (closed_) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING:
      return teardown(describeRemoteClose(*ngtcp2_conn_get_ccerr(conn_)), Ending::PeerClosed);
    case NGTCP2_ERR_IDLE_CLOSE:
      return teardown("the connection was idle for too long");
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return teardown("the server did not answer the handshake in time", Ending::Lost);
    case NGTCP2_ERR_DROP_CONN:
      return teardown("the connection was dropped");
    default:
      break;
  }
  ngtcp2_ccerr err;
  ngtcp2_ccerr_default(&err);
  std::string reason;
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&err, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    // What the certificate check found says more than the alert number, and it also makes the
    // ending Certificate rather than Other.
    reason = !tls_->verifyError().empty()
                 ? tls_->verifyError()
                 : "TLS handshake failed (alert " + std::to_string(ngtcp2_conn_get_tls_alert(conn_)) + ")";
  } else {
    ngtcp2_ccerr_set_liberr(&err, rv, nullptr, 0);
    reason = !callbackError_.empty() ? callbackError_ : std::string("QUIC error: ") + ngtcp2_strerror(rv);
  }
  closeWith(err, std::move(reason), rv == NGTCP2_ERR_CRYPTO && !tls_->verifyError().empty() ? Ending::Certificate
                                                                                            : Ending::Other);
}

void Connection::closeWith(const ngtcp2_ccerr& err, std::string reason, Ending how) {
  if (closed_) return;
  if (conn_ && !ngtcp2_conn_in_closing_period(conn_) && !ngtcp2_conn_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, txbuf_.data(), txbuf_.size(), &err, now());
    // One attempt, past the batch and without waiting: if the packet is lost, the server finds out
    // by its own idle timeout. It has to go before teardown() closes the socket.
    if (n > 0) ::send(sock_.native_handle(), txbuf_.data(), static_cast<size_t>(n), MSG_DONTWAIT);
  }
  teardown(std::move(reason), how);
}

asio::ip::udp::endpoint Connection::localEndpoint() const {
  asio::ip::udp::endpoint e;
  // Before start() the length is 0 and the result is a default, unspecified endpoint.
  if (localLen_ > 0 && localLen_ <= e.capacity()) {
    std::memcpy(e.data(), &local_, localLen_);
    e.resize(localLen_);
  }
  return e;
}

asio::ip::udp::endpoint Connection::remoteEndpoint() const { return config_.server; }

void Connection::close() {
  if (closed_) return;
  if (!conn_) return teardown("closed");
  ngtcp2_ccerr err;
  ngtcp2_ccerr_default(&err);
  ngtcp2_ccerr_set_application_error(&err, NGHTTP3_H3_NO_ERROR, nullptr, 0);
  closeWith(err, "closed", Ending::Local);
}

// The first call decides the reason and the ending; later ones return at once. closed_ is set
// before anything else, so whatever runs from here on sees a closed connection.
void Connection::teardown(std::string reason, Ending how) {
  if (closed_) return;
  closed_ = true;
  ending_ = how;
  closeReason_ = std::move(reason);
  // A loss before the connection was ready is reported by connect() instead. Moving the callback
  // out means it is posted at most once.
  if (how == Ending::Lost && ready_ && onLost) {
    // Posted: the owner may call back into this connection or drop it.
    asio::post(ex_, [cb = std::move(onLost), reason = closeReason_] { cb(reason); });
  }
  std::error_code ec;
  timer_.cancel();
  sock_.close(ec);
  datagrams_.clear();
  sendable_.clear();
  // Everyone who may be waiting is woken, or they would sleep forever on a connection that makes
  // no more progress. The stream entries themselves stay in the map.
  for (auto& [id, s] : streams_) {
    s->readable.notify();
    s->writable.notify();
  }
  state_.notify();
  streamCredit_.notify();
  responses_.notify();
}

}  // namespace tavrel::core::quic
