/*
 * Gives Hysteria2 tests a target on loopback: a TCP server that echoes, hashes or generates bytes,
 * and a UDP echo. SetUp binds both and runs them on ctx_ with two threads; startPeer adds the
 * Hysteria2 server, and outbound() builds the client on the same context. upload and download
 * speak the TCP target's small protocol through a stream and return an empty string on success or
 * the reason for failure. Contents come from patternByte, so either end can make or check any
 * range without storing the whole transfer.
 */
#include "support/hy2_fixture.h"

#include <gnutls/crypto.h>

#include <filesystem>
#include <sstream>
#include <utility>

#include "core/net/tls_client.h"

namespace tavrel::test {

TestPki* Hy2Test::pki_ = nullptr;

// Each byte depends only on its offset and the seed, so chunks made separately join into the same
// data as one large call.
std::vector<uint8_t> patternBytes(uint64_t offset, size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = patternByte(offset + i, seed);
  return out;
}

std::string sha256Of(const std::vector<uint8_t>& data) { return core::sha256Hex(data); }

void Hy2Test::SetUpTestSuite() {
  // Made once and kept while it exists, so the tests of a suite share one set of certificates.
  if (!pki_) pki_ = new TestPki(makeTestPki({kName, "127.0.0.1"}));
}

void Hy2Test::TearDownTestSuite() {
  if (!pki_) return;
  std::error_code ec;
  std::filesystem::remove_all(pki_->dir, ec);
  // Clearing the pointer lets a later SetUpTestSuite make a new set.
  delete std::exchange(pki_, nullptr);
}

void Hy2Test::SetUp() {
  // Keeps run() from returning while no handler is pending; TearDown releases it.
  work_.emplace(ctx_.get_executor());
  // Port 0 lets the system pick a free port, so parallel test runs do not collide. The socket
  // already listens when SetUp returns.
  tcp_ = std::make_unique<asio::ip::tcp::acceptor>(ctx_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcpPort_ = tcp_->local_endpoint().port();
  udp_ = std::make_unique<asio::ip::udp::socket>(ctx_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udpPort_ = udp_->local_endpoint().port();
  asio::co_spawn(ctx_, serveTcp(*tcp_), asio::detached);
  asio::co_spawn(ctx_, serveUdp(*udp_), asio::detached);
  for (int i = 0; i < 2; ++i) {
    threads_.emplace_back([this] {
      ctx_.run();
      // Counted because std::thread has no timed join; TearDown waits on this number instead.
      std::lock_guard lock(runMu_);
      ++returned_;
      runEnded_.notify_all();
    });
  }
}

void Hy2Test::TearDown() {
  // Closing makes the pending accept and receive fail, which ends serveTcp and serveUdp.
  asio::post(ctx_, [this] {
    std::error_code ec;
    tcp_->close(ec);
    udp_->close(ec);
  });
  work_.reset();
  // Closed outbounds end their loops and the threads return; whatever still runs after a
  // grace period is stopped.
  {
    std::unique_lock lock(runMu_);
    runEnded_.wait_for(lock, std::chrono::seconds(5), [this] { return returned_ == threads_.size(); });
  }
  ctx_.stop();
  for (auto& t : threads_) t.join();
  // Only after the threads are joined, so no client code is still running on them when the server
  // goes.
  peer_.reset();
}

Hy2PeerSettings Hy2Test::peerSettings() const {
  Hy2PeerSettings s;
  s.certFile = pki_->certFile;
  s.keyFile = pki_->keyFile;
  s.password = kPassword;
  return s;
}

void Hy2Test::startPeer(Hy2PeerSettings settings) {
  peer_.emplace(std::move(settings));
  std::string err = peer_->start();
  // A failed ASSERT returns from this function only; the calling test carries on unless it checks
  // HasFatalFailure().
  ASSERT_EQ(err, "");
}

core::hy2::Options Hy2Test::options() const {
  core::hy2::Options o;
  o.server = "127.0.0.1";
  // Read at the time of the call, so start the peer first; without one the port is 1.
  o.port = peer_ ? peer_->port() : 1;
  o.password = kPassword;
  o.sni = kName;
  o.caFile = pki_->caFile;
  return o;
}

namespace {

// Keeps the lines of the outbound's logger for warnings().
class RecordingSink final : public core::LogSink {
 public:
  // Refers to the fixture's own mutex and list, so an outbound holding this sink must be gone
  // before the fixture is.
  RecordingSink(std::mutex& mu, std::vector<std::string>& lines) : mu_(mu), lines_(lines) {}
  void write(core::LogLevel, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

 private:
  std::mutex& mu_;
  std::vector<std::string>& lines_;
};

}  // namespace

std::unique_ptr<core::hy2::Hysteria2Outbound> Hy2Test::outbound(core::hy2::Options o) {
  core::Logger warnings(std::make_shared<RecordingSink>(logMu_, warnings_), core::LogLevel::Warn);
  return std::make_unique<core::hy2::Hysteria2Outbound>(ctx_.get_executor(), std::move(o), std::move(warnings));
}

std::vector<std::string> Hy2Test::warnings() const {
  std::lock_guard lock(logMu_);
  return warnings_;
}

namespace {

template <class... A>
std::string fmt(const A&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// Big-endian, the reverse of putU64: six zero bytes followed by 1 and 2 read as 258.
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The first byte picks the mode. 'E' echoes until the client stops; 'S' takes an 8-byte count and
// that many bytes, then answers with their SHA-256; 'G' takes a count and a seed and sends that
// much pattern. Any other byte has 16 more read after it, and then the connection closes.
asio::awaitable<void> serveOne(asio::ip::tcp::socket sock) {
  std::error_code ec;
  uint8_t mode = 0;
  co_await asio::async_read(sock, asio::buffer(&mode, 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::vector<uint8_t> buf(64 * 1024);
  if (mode == 'E') {
    for (;;) {
      size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
  uint8_t hdr[16];
  const size_t hdrLen = mode == 'S' ? 8 : 16;
  co_await asio::async_read(sock, asio::buffer(hdr, hdrLen), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  uint64_t n = getU64(hdr);
  if (mode == 'S') {
    gnutls_hash_hd_t h;
    gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
    uint64_t got = 0;
    while (got < n) {
      // Never reads past the announced count, so only the upload itself is hashed.
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - got));
      size_t k = co_await sock.async_read_some(asio::buffer(buf.data(), want), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      gnutls_hash(h, buf.data(), k);
      got += k;
    }
    uint8_t digest[32];
    // Called even after a broken read, because it also frees the handle; the digest goes out only
    // when all bytes came.
    gnutls_hash_deinit(h, digest);
    if (got == n) co_await asio::async_write(sock, asio::buffer(digest), asio::redirect_error(asio::use_awaitable, ec));
    // Wait for the client to go, so the answer is not cut off by our close.
    co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  } else if (mode == 'G') {
    uint64_t seed = getU64(hdr + 8);
    // Returning after the last chunk closes the socket, and that end of stream is what download()
    // waits for.
    for (uint64_t sent = 0; sent < n && !ec;) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - sent));
      for (size_t i = 0; i < k; ++i) buf[i] = patternByte(sent + i, seed);
      co_await asio::async_write(sock, asio::buffer(buf.data(), k), asio::redirect_error(asio::use_awaitable, ec));
      sent += k;
    }
  }
}

}  // namespace

asio::awaitable<void> Hy2Test::serveTcp(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    std::error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Each connection gets its own coroutine, so a slow transfer does not hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), serveOne(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Hy2Test::serveUdp(asio::ip::udp::socket& socket) {
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    std::error_code ec;
    asio::ip::udp::endpoint from;
    size_t n = co_await socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    // Other errors concern a single datagram and must not end the echo for the rest of the test.
    if (ec) continue;
    co_await socket.async_send_to(asio::buffer(buf.data(), n), from, asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<std::string> Hy2Test::upload(core::Stream& s, uint64_t n) {
  std::error_code ec;
  std::vector<uint8_t> head{'S'};
  putU64(head, n);
  co_await s.write(asio::buffer(head), ec);
  if (ec) co_return fmt("write header: ", ec.message());
  gnutls_hash_hd_t h;
  gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
  // Ties the contents to the length: 10 bytes use seed 73. The seed is not sent, since the target
  // only hashes what arrives.
  const uint64_t seed = n * 7 + 3;
  for (uint64_t sent = 0; sent < n;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(64 * 1024, n - sent));
    auto chunk = patternBytes(sent, k, seed);
    gnutls_hash(h, chunk.data(), chunk.size());
    co_await s.write(asio::buffer(chunk), ec);
    if (ec) {
      // Frees the handle without producing a digest on this early exit.
      gnutls_hash_deinit(h, nullptr);
      co_return fmt("write at ", sent, ": ", ec.message());
    }
    sent += k;
  }
  uint8_t want[32], got[32];
  gnutls_hash_deinit(h, want);
  size_t have = 0;
  // A stream may return fewer bytes than asked for, so the 32-byte digest is gathered in a loop.
  while (have < sizeof got) {
    size_t k = co_await s.read(asio::buffer(got + have, sizeof got - have), ec);
    if (ec) co_return fmt("read digest: ", ec.message());
    have += k;
  }
  if (std::memcmp(want, got, 32) != 0) co_return fmt("the target received other bytes");
  co_return std::string();
}

// Seventeen bytes: the mode, the count, then the seed.
std::vector<uint8_t> Hy2Test::downloadRequest(uint64_t n, uint64_t seed) {
  std::vector<uint8_t> head{'G'};
  putU64(head, n);
  putU64(head, seed);
  return head;
}

asio::awaitable<std::string> Hy2Test::download(core::Stream& s, uint64_t n, uint64_t seed) {
  std::error_code ec;
  // The temporary request lives until the awaited write completes because both are in one full
  // expression; a buffer kept past it would dangle.
  co_await s.write(asio::buffer(downloadRequest(n, seed)), ec);
  if (ec) co_return fmt("write header: ", ec.message());
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t got = 0;
  for (;;) {
    size_t k = co_await s.read(asio::buffer(buf), ec);
    // Checked before `ec` is looked at, so bytes that arrive together with the end of the stream
    // still count.
    for (size_t i = 0; i < k; ++i) {
      if (buf[i] != patternByte(got + i, seed))
        co_return fmt("byte ", (got + i), " differs");
    }
    got += k;
    if (ec == asio::error::eof) break;
    if (ec) co_return fmt("read at ", got, ": ", ec.message());
    // Reading goes on to the end of the stream to catch surplus bytes, but stops at the first
    // excess instead of following an endless sender.
    if (got > n) break;
  }
  if (got != n) co_return fmt("received ", got, " of ", n, " bytes");
  co_return std::string();
}

}  // namespace tavrel::test
