// The stream relay with a sink that lends its own buffers (as a QUIC stream does): the bytes
// arrive whole and in order through the lent buffers, and a sink that can no longer take
// data fails the relay only once there is data for it, not while the other way is busy.
// Between two real TCP sockets a bulk direction is handed to the kernel midway: the bytes
// (a sniffed prefix first) still arrive whole, both ways at once, half-closes pass, and a
// reset ends the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <thread>

#include "core/net/signal.h"
#include "core/net/tcp_stream.h"
#include "core/net/wrappers.h"
#include "core/route/relay.h"

namespace tavrel::core {
namespace {

// A scripted stream on one thread: reads hand out `incoming` in pieces of at most `piece`
// bytes (waiting while it is empty and not ended), writes collect into `written`.
class ScriptedStream final : public Stream {
 public:
  std::string incoming;
  bool ended = false;  // after `incoming`, end of stream
  size_t piece = 1000;
  // Lending: off, on with at most `lendCap` bytes per buffer, or failing with `sinkError`
  // (then plain writes fail with it too).
  bool lends = false;
  size_t lendCap = 3000;
  std::error_code sinkError;
  std::function<void()> onWritten;

  std::string written;
  size_t committedChunks = 0;
  bool shutDown = false, closed = false;

  void feed(const std::string& more, bool end) {
    incoming += more;
    ended = end;
    arrived_.notify();
  }

  asio::awaitable<size_t> read(asio::mutable_buffer buf, std::error_code& ec) override {
    ec.clear();
    for (;;) {
      if (closed) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
      if (pos_ < incoming.size()) {
        const size_t n = std::min({buf.size(), piece, incoming.size() - pos_});
        std::memcpy(buf.data(), incoming.data() + pos_, n);
        pos_ += n;
        co_return n;
      }
      if (ended) {
        ec = asio::error::eof;
        co_return 0;
      }
      co_await arrived_.wait();
    }
  }

  asio::awaitable<size_t> write(asio::const_buffer buf, std::error_code& ec) override {
    ec = sinkError;
    if (ec) co_return 0;
    written.append(static_cast<const char*>(buf.data()), buf.size());
    if (onWritten) onWritten();
    co_return buf.size();
  }

  asio::awaitable<asio::mutable_buffer> prepareWrite(size_t max, std::error_code& ec) override {
    ec.clear();
    if (!lends) co_return asio::mutable_buffer{};
    ec = sinkError;
    if (ec) co_return asio::mutable_buffer{};
    lent_.assign(std::min(max, lendCap), '\0');
    co_return asio::buffer(lent_);
  }

  void commitWrite(size_t n) override {
    if (n == 0) return;
    written.append(lent_.data(), n);
    ++committedChunks;
    if (onWritten) onWritten();
  }

  void shutdownWrite() override { shutDown = true; }
  void close() override {
    closed = true;
    arrived_.notify();
  }

 private:
  size_t pos_ = 0;
  Signal arrived_;
  std::vector<char> lent_;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

RelayStats relay(ScriptedStream& a, ScriptedStream& b) {
  asio::io_context io;
  RelayStats stats;
  bool done = false;
  asio::co_spawn(io, relayStreams(a, b, std::chrono::seconds(30), 4096, 256 * 1024),
                 [&](std::exception_ptr e, RelayStats s) {
                   EXPECT_FALSE(e);
                   stats = s;
                   done = true;
                 });
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(done) << "the relay did not end";
  return stats;
}

TEST(Relay, LentBuffersCarryTheBytesWholeAndInOrder) {
  const std::string data = pattern(1 << 20);
  ScriptedStream a, b;
  a.incoming = data;
  a.ended = true;
  a.piece = 70000;  // reads larger than a lent buffer is, and smaller
  b.lends = true;
  b.ended = true;  // nothing comes back
  const RelayStats stats = relay(a, b);
  EXPECT_EQ(stats.end, RelayStats::End::Done) << stats.describe();
  EXPECT_EQ(stats.up, data.size());
  EXPECT_TRUE(b.written == data) << "the bytes arrived changed or out of order";
  EXPECT_GT(b.committedChunks, 1u) << "nothing went through lent buffers";
  EXPECT_TRUE(b.shutDown);
}

// The outbound side stopped taking data (a QUIC stream the server stopped reading) while the
// inbound side had nothing to send, and the answer was still on its way back: the answer
// is delivered whole, and the relay fails at the inbound side's next data, as without lending.
TEST(Relay, ASinkThatCannotTakeDataFailsOnlyWhenThereIsData) {
  const std::string answer = pattern(300000);
  ScriptedStream a, b;
  b.lends = true;
  b.sinkError = asio::error::connection_reset;
  b.incoming = answer;
  b.ended = true;
  a.onWritten = [&] {
    if (a.written.size() == answer.size()) a.feed("more", false);
  };
  const RelayStats stats = relay(a, b);
  EXPECT_TRUE(a.written == answer) << "the answer was cut off: " << a.written.size() << " of " << answer.size();
  EXPECT_EQ(stats.end, RelayStats::End::RemoteWrite) << stats.describe();
  EXPECT_EQ(stats.error, asio::error::connection_reset);
  EXPECT_TRUE(a.closed && b.closed);
}

// Two loopback connections with the relay between them: the test's blocking `client` and
// `server` sockets at the ends.
struct TcpRelay {
  asio::io_context io;
  asio::ip::tcp::socket client{io}, server{io};
  std::unique_ptr<Stream> near, far;  // the relay's ends

  explicit TcpRelay(std::string sniffed = {}) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    near = withPrefix(std::move(sniffed), std::make_unique<TcpStream>(acceptor.accept()));
    asio::ip::tcp::socket out(io);
    out.connect(acceptor.local_endpoint());
    server = acceptor.accept();
    far = std::make_unique<TcpStream>(std::move(out));
  }

  // Runs the relay on its own thread; `ends` tells how it ended.
  std::thread start(RelayStats& ends) {
    return std::thread([this, &ends] {
      asio::co_spawn(io, relayStreams(*near, *far, std::chrono::seconds(60), 4096, 256 * 1024),
                     [&ends](std::exception_ptr, RelayStats s) { ends = s; });
      io.run();
    });
  }
};

// Sends `data` and half-closes, on a thread of its own.
std::thread sendAll(asio::ip::tcp::socket& s, const std::string& data) {
  return std::thread([&s, &data] {
    std::error_code ec;
    asio::write(s, asio::buffer(data), ec);
    s.shutdown(asio::socket_base::shutdown_send, ec);
  });
}

std::string readToEnd(asio::ip::tcp::socket& s) {
  std::string got;
  std::vector<char> buf(1 << 16);
  std::error_code ec;
  for (;;) {
    const size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf.data(), n);
    if (ec) break;
  }
  return got;
}

TEST(Relay, BulkBetweenTcpSocketsArrivesWholeBothWaysAtOnce) {
  TcpRelay r("GET / HTTP/1.1\r\n");  // as a sniffer leaves it
  const std::string up = pattern(24 << 20), down = pattern((16 << 20) + 12345);
  RelayStats stats;
  std::thread relay = r.start(stats);
  std::thread sendUp = sendAll(r.client, up), sendDown = sendAll(r.server, down);
  std::string atServer;
  std::thread readUp([&] { atServer = readToEnd(r.server); });
  const std::string atClient = readToEnd(r.client);
  readUp.join();
  sendUp.join();
  sendDown.join();
  relay.join();
  EXPECT_TRUE(atServer == "GET / HTTP/1.1\r\n" + up) << atServer.size() << " bytes of " << up.size() + 16;
  EXPECT_TRUE(atClient == down) << atClient.size() << " bytes of " << down.size();
  EXPECT_EQ(stats.end, RelayStats::End::Done) << stats.describe();
  EXPECT_EQ(stats.up, up.size() + 16);
  EXPECT_EQ(stats.down, down.size());
}

TEST(Relay, AResetInTheMiddleOfABulkTransferEndsTheRelay) {
  TcpRelay r;
  RelayStats stats;
  std::thread relay = r.start(stats);
  // The server sends, then resets once the client has had a few megabytes.
  const std::string down = pattern(64 << 20);
  std::thread server([&] {
    std::error_code ec;
    asio::write(r.server, asio::buffer(down.data(), 4 << 20), ec);
    r.server.set_option(asio::socket_base::linger(true, 0), ec);
    r.server.close(ec);
  });
  const std::string got = readToEnd(r.client);  // ends: the relay closed our side
  server.join();
  relay.join();
  EXPECT_LE(got.size(), size_t{4} << 20);
  EXPECT_TRUE(got == down.substr(0, got.size()));
  EXPECT_EQ(stats.end, RelayStats::End::RemoteRead) << stats.describe();
}

}  // namespace
}  // namespace tavrel::core
