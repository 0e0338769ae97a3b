// A QUIC client connection on ngtcp2 over one connected UDP socket, with HTTP/3 alongside for
// requests, raw bidirectional streams and DATAGRAM frames.
//
// Everything runs on the executor given at creation, which must be a strand (or a
// single-threaded context): every public member must be called there. The loop has three
// entry points, the socket readable, the timer fired and application data queued; each ends
// by writing packets and re-arming the timer.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/net/signal.h"
#include "core/quic/h3.h"
#include "core/quic/tls.h"
#include "core/quic/udp_batch.h"
#include "core/result.h"

namespace tavrel::core::quic {

// LossTolerant is ours (core/quic/cc): BBR's model that random loss does not slow down, or a
// fixed rate when `sendRate` is set. Cubic and Bbr are ngtcp2's own, which take every loss
// for congestion (at 5 % loss and a 40 ms round trip an upload nearly stopped).
enum class Congestion { Cubic, Bbr, LossTolerant };

struct Config {
  asio::ip::udp::endpoint server;
  uint32_t socketMark = 0;  // firewall mark on the socket, 0: none
  TlsClientOptions tls;  // alpn "h3" for HTTP/3
  Congestion congestion = Congestion::LossTolerant;
  // Bytes per second to send at, whatever the loss (the user's stated upload bandwidth);
  // 0: measure the path. Only the LossTolerant controller honours it.
  uint64_t sendRate = 0;
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds idleTimeout{30'000};
  std::chrono::milliseconds keepAlive{10'000};
  // While streams are open the keep-alive probes more often, so that a server that vanished
  // is noticed (by the ICMP its probe meets) while a stream only waits to receive.
  std::chrono::milliseconds busyKeepAlive{2'000};
  // Packets of ours unacknowledged and nothing at all heard for this long: the server is
  // taken for gone, without waiting for the idle time-out (a restarted server at the same
  // address drops our packets silently).
  std::chrono::milliseconds unansweredTimeout{8'000};
  // Receive credit. A stream starts with streamWindow and, as fast as its reader takes the
  // data, grows up to streamWindowMax (ngtcp2's auto-tuning); one whose reader stalls holds
  // no more than its window. The connection's credit is three times a grown stream's and
  // more, so that a few stalled streams cannot take it all and starve every other stream.
  uint64_t streamWindow = 1u << 20;
  uint64_t streamWindowMax = 8u << 20;
  uint64_t connectionWindow = 48u << 20;
  uint64_t maxDatagramFrameSize = 1200;
  // Bytes a stream may hold unacknowledged before its writers wait: the congestion window
  // and a quarter more, so that the controller is never starved by the buffer and can grow;
  // at least sendBufferMin. A fixed buffer capped a path at one buffer per round trip.
  // (Sizing by the measured delivery per round trip instead held less but kept the
  // controller app-limited and upload slow.)
  size_t sendBufferMin = 1u << 20;
  // All streams of the connection together hold at most this much.
  size_t sendBufferMax = 16u << 20;
  // Datagrams waiting for the congestion window; more are dropped, as a network would.
  size_t datagramQueue = 512;
  // Receives ngtcp2's packet trace, a line per call, in debug builds when TAVREL_QUIC_TRACE
  // is set; empty: no trace.
  std::function<void(std::string_view)> trace;
};

// Stream data as queued for sending. Its allocator leaves new bytes uninitialized, so a
// chunk a writer reads into (see writeRoom) is not cleared first.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Chunk = std::vector<uint8_t, UninitAllocator<uint8_t>>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static std::shared_ptr<Connection> create(asio::any_io_executor strand, Config config);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const asio::any_io_executor& executor() const { return ex_; }

  // Opens the socket and completes the handshake and the HTTP/3 setup.
  asio::awaitable<Status> connect();
  // An HTTP/3 request without a body; resolves with the response headers.
  asio::awaitable<Result<H3Response>> request(const std::vector<Header>& headers, std::chrono::milliseconds timeout);

  // Raw bidirectional streams. Reads return 0 with eof at the peer's FIN, connection_reset
  // when the peer reset the stream, connection_aborted when the connection died and
  // operation_aborted after closeStream.
  asio::awaitable<Result<int64_t>> openStream();
  asio::awaitable<size_t> read(int64_t id, asio::mutable_buffer buf, std::error_code& ec);
  asio::awaitable<size_t> write(int64_t id, asio::const_buffer buf, std::error_code& ec);
  // For a writer that fills chunks itself (one copy less than write): waits until the stream
  // has room for at least `atLeast` bytes (or for all of a smaller `want`) and returns how
  // much of `want` it may queue now (0 with ec set when it cannot write, with the errors of
  // write). writeChunk then queues a chunk of at most that size; on a stream that can no
  // longer send, the chunk is dropped (the next writeRoom says why).
  asio::awaitable<size_t> writeRoom(int64_t id, size_t want, size_t atLeast, std::error_code& ec);
  void writeChunk(int64_t id, Chunk chunk);
  void shutdownWrite(int64_t id);
  // Ends our interest in the stream: a stream that was not finished is reset.
  void closeStream(int64_t id);

  // The largest datagram payload that fits into one packet right now; 0 if the peer takes none.
  size_t maxDatagramPayload() const;
  // Queues a datagram; false when it was dropped (too large, queue full, connection closed).
  bool sendDatagram(std::span<const uint8_t> data);
  // Called on the strand for every datagram received; must not call back into the connection
  // synchronously.
  std::function<void(std::span<const uint8_t>)> onDatagram;

  // Changes the fixed sending rate (0: measure the path); see Config::sendRate.
  void setSendRate(uint64_t bytesPerSecond);

  bool closed() const { return closed_; }
  // Why it closed, for callers that tell the user the cause.
  enum class Ending {
    Open,
    Local,        // close() was called
    Lost,         // unreachable, or the server stopped answering
    PeerClosed,   // the server closed it (a refused handshake included)
    Certificate,  // the server's certificate was not accepted
    Other,
  };
  Ending ending() const { return ending_; }
  // Called once, posted to the strand, when an established connection is lost (not when it
  // idles out or either side closes it).
  std::function<void(const std::string& reason)> onLost;
  // Nothing of ours unacknowledged and nothing about to be sent (an acknowledgement we owe
  // waits only the ack delay): were the server to vanish now, nothing would tell us.
  bool quiet() const;
  const std::string& closeReason() const { return closeReason_; }
  // Received stream data that no reader has taken yet: it holds that much of the
  // connection's receive credit (connectionWindow) until it is read or its stream closes.
  uint64_t unreadBytes() const;
  uint64_t receiveWindow() const { return config_.connectionWindow; }
  // Streams opened here and not yet closed by the application.
  size_t openStreams() const;
  // The last time a packet that really came from the server (it decrypted) arrived.
  std::chrono::steady_clock::time_point lastReceived() const { return lastReceived_; }
  // Closes with no error, telling the server.
  void close();
  // The socket's two ends (after connect() began).
  asio::ip::udp::endpoint localEndpoint() const;
  asio::ip::udp::endpoint remoteEndpoint() const;

 private:
  struct StreamState {
    explicit StreamState(int64_t id) : id(id) {}
    int64_t id;
    std::deque<std::vector<uint8_t>> rx;
    size_t rxHead = 0;  // consumed bytes of rx.front()
    size_t rxBytes = 0;
    bool finReceived = false;
    bool resetReceived = false;
    std::deque<Chunk> tx;  // unacknowledged data, tx.front() starts at txBase
    uint64_t txBase = 0, txAcked = 0, txSent = 0, txEnd = 0;
    // Where fillVecs resumes: tx[sendIdx] (or the end of tx) starts at sendIdxBase, at or
    // before txSent. Reset when the chunks before txSent are gone; scanning from the front
    // each time cost a pass over megabytes of chunks per packet.
    mutable size_t sendIdx = 0;
    mutable uint64_t sendIdxBase = 0;
    bool finQueued = false, finSent = false;
    bool stopped = false;  // the peer no longer reads
    bool queued = false, blocked = false;
    bool quicClosed = false, appClosed = false;
    Signal readable, writable;
  };

  Connection(asio::any_io_executor strand, Config config);
  Status start();
  static asio::awaitable<void> readLoop(std::shared_ptr<Connection> self);
  void onReadable();
  void onTimer();
  void scheduleWrite();
  void writePackets();
  // Sends the queued packets; false when the socket is full or failed.
  bool flushBatch();
  void armTimer();
  // True when packets of ours wait for an acknowledgement.
  bool awaitingAck() const;
  std::chrono::steady_clock::time_point unansweredDeadline() const;
  void afterRead();

  void handleError(int rv);
  void closeWith(const ngtcp2_ccerr& err, std::string reason, Ending how = Ending::Other);
  void teardown(std::string reason, Ending how = Ending::Other);

  std::shared_ptr<StreamState> stream(int64_t id) const;
  void enqueue(StreamState& s);
  // Why a stream (null: gone) cannot take data now, as write reports it; empty: it can.
  std::error_code writeError(const StreamState* s) const;
  bool hasUnsent(const StreamState& s) const {
    return s.txSent < s.txEnd || (s.finQueued && !s.finSent);
  }
  size_t fillVecs(const StreamState& s, ngtcp2_vec* vecs, size_t max) const;
  // How much one stream may hold now, from the path as ngtcp2 measures it.
  struct SendRoom {
    uint64_t limit;      // unacknowledged bytes a stream may hold
    uint64_t unsentCap;  // of which not yet sent
  };
  SendRoom sendRoom() const;
  void dropHeld(uint64_t n);
  void markSent(StreamState& s, size_t n, bool fin);
  void release(StreamState& s);

  // ngtcp2 callbacks, as members.
  int onRecvStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int onAcked(int64_t id, uint64_t offset, uint64_t len);
  int onStreamClose(uint32_t flags, int64_t id, uint64_t code);
  int onStreamReset(int64_t id);
  int onStopSending(int64_t id);
  int onExtendStreamData(int64_t id);
  int feedH3(int64_t id, std::span<const uint8_t> data, bool fin);
  static ngtcp2_callbacks callbacks();
  static void tracePrintf(void* user, const char* fmt, ...);

  asio::any_io_executor ex_;
  Config config_;
  asio::ip::udp::socket sock_;
  asio::steady_timer timer_;
  bool timerArmed_ = false, expiryPosted_ = false;
  ngtcp2_tstamp armedExpiry_ = 0;
  uint64_t timerGeneration_ = 0;  // a wait that was superseded does nothing
  sockaddr_storage local_{}, remote_{};
  socklen_t localLen_ = 0, remoteLen_ = 0;
  std::unique_ptr<TlsSession> tls_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<H3Client> h3_;
  struct EarlyData {
    int64_t id;
    std::vector<uint8_t> data;
    bool fin;
  };
  std::vector<EarlyData> early_;  // HTTP/3 stream data that came before the setup

  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<int64_t> sendable_;
  std::deque<std::vector<uint8_t>> datagrams_;
  uint64_t txHeld_ = 0;  // unacknowledged stream bytes of every stream

  std::vector<uint8_t> rxbuf_, txbuf_;
  UdpBatch batch_;
  bool handshakeDone_ = false, ready_ = false, closed_ = false, writePosted_ = false;
  bool sendBlocked_ = false;
  bool busy_ = false;  // the keep-alive is the busy one
  std::string closeReason_, callbackError_;
  Ending ending_ = Ending::Open;
  std::chrono::steady_clock::time_point lastReceived_{};
  std::chrono::steady_clock::time_point ackWaitStart_{};
  bool waitingForAck_ = false;
  Signal state_, streamCredit_, responses_;
};

}  // namespace tavrel::core::quic
