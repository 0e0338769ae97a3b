#include "core/hysteria2/tcp.h"

#include <algorithm>
#include <cstring>

#include "core/net/deadline.h"

namespace tavrel::core::hy2 {
namespace {

constexpr std::size_t kLendAtLeast = 64 * 1024;

// A proxied connection. Every operation hops onto the connection's strand.
class TcpStream final : public Stream {
 public:
  TcpStream(std::shared_ptr<quic::Connection> conn, int64_t id, Bytes early)
      : conn_(std::move(conn)), id_(id), early_(std::move(early)) {}
  ~TcpStream() override { close(); }

  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, std::error_code& ec) override {
    auto work = readOnStrand(buf, ec);
    co_return co_await asio::co_spawn(conn_->executor(), std::move(work), asio::use_awaitable);
  }

  asio::awaitable<std::size_t> write(asio::const_buffer buf, std::error_code& ec) override {
    auto work = conn_->write(id_, buf, ec);
    co_return co_await asio::co_spawn(conn_->executor(), std::move(work), asio::use_awaitable);
  }

  // The lent buffer is a chunk of our own, handed to the connection whole on commit: the
  // connection never sees it while it is being filled. It is lent once there is room for a
  // good part of what the writer asked: a sliver of room each time made many small reads
  // and cost more than the copy saved.
  asio::awaitable<asio::mutable_buffer> prepareWrite(std::size_t max, std::error_code& ec) override {
    auto work = conn_->writeRoom(id_, max, kLendAtLeast, ec);
    const std::size_t room = co_await asio::co_spawn(conn_->executor(), std::move(work), asio::use_awaitable);
    if (ec || room == 0) co_return asio::mutable_buffer{};
    lent_.resize(room);
    co_return asio::buffer(lent_.data(), room);
  }

  void commitWrite(std::size_t n) override {
    lent_.resize(std::min(n, lent_.size()));
    if (lent_.empty()) return;
    // The send queue counts bytes, not capacity: a short read keeps a chunk of its own size
    // (a copy of what little was read) rather than the whole lent buffer until acknowledged.
    if (lent_.size() < lent_.capacity() / 2) lent_.shrink_to_fit();
    asio::dispatch(conn_->executor(), [conn = conn_, id = id_, chunk = std::move(lent_)]() mutable {
      conn->writeChunk(id, std::move(chunk));
    });
    lent_ = {};
  }

  void shutdownWrite() override {
    asio::dispatch(conn_->executor(), [conn = conn_, id = id_] { conn->shutdownWrite(id); });
  }

  void close() override {
    if (closed_.exchange(true)) return;
    asio::dispatch(conn_->executor(), [conn = conn_, id = id_] { conn->closeStream(id); });
  }

 private:
  asio::awaitable<std::size_t> readOnStrand(asio::mutable_buffer buf, std::error_code& ec) {
    if (earlyPos_ < early_.size()) {
      ec.clear();
      size_t n = std::min(buf.size(), early_.size() - earlyPos_);
      std::memcpy(buf.data(), early_.data() + earlyPos_, n);
      earlyPos_ += n;
      co_return n;
    }
    co_return co_await conn_->read(id_, buf, ec);
  }

  std::shared_ptr<quic::Connection> conn_;
  int64_t id_;
  Bytes early_;
  size_t earlyPos_ = 0;
  quic::Chunk lent_;
  std::atomic<bool> closed_{false};
};

// One try on the current connection. `stale` is set when that connection turned out dead
// before the server could have heard the request: then it is safe to ask again on a new one.
asio::awaitable<Result<std::unique_ptr<Stream>>> tryOpen(Client& client, const Destination& to, bool& stale) {
  const auto started = std::chrono::steady_clock::now();
  auto session = co_await client.streamSession();
  if (!session) co_return std::unexpected(session.error());
  auto conn = (*session)->conn;
  auto id = co_await conn->openStream();
  if (!id) {
    stale = conn->closed() && conn->lastReceived() < started;
    co_return std::unexpected(id.error());
  }

  auto request = encodeTcpRequest(to.str(), randomPadding(64, 511));
  if (!request) {
    conn->closeStream(*id);
    co_return std::unexpected(request.error());
  }
  std::error_code ec;
  co_await conn->write(*id, asio::buffer(*request), ec);

  // Read the response with a deadline; it closes the stream to end the wait.
  Deadline deadline(client.strand(), client.options().requestTimeout,
                    [conn, sid = *id] { conn->closeStream(sid); });
  Bytes buf;
  uint8_t chunk[4096];
  std::optional<TcpResponse> response;
  while (!ec) {
    size_t n = co_await conn->read(*id, asio::buffer(chunk), ec);
    buf.insert(buf.end(), chunk, chunk + n);
    auto parsed = parseTcpResponse(buf);
    if (!parsed) {
      deadline.cancel();
      conn->closeStream(*id);
      co_return std::unexpected(parsed.error());
    }
    if (*parsed) {
      response = std::move(**parsed);
      break;
    }
  }
  const bool timedOut = deadline.fired();
  deadline.cancel();
  if (!response) {
    conn->closeStream(*id);
    if (timedOut) {
      // Nothing heard from the server while we waited: the connection is dead.
      if (conn->lastReceived() < started) {
        conn->close();
        stale = true;
      }
      co_return std::unexpected(Error{"the server did not answer the request for " + to.str() + " in time",
                                      asio::error::timed_out});
    }
    if (conn->closed()) {
      stale = conn->lastReceived() < started;
      co_return fail("the connection to the server was lost: " + conn->closeReason());
    }
    co_return fail("the server closed the stream for " + to.str() + " without an answer");
  }
  if (!response->ok) {
    conn->closeStream(*id);
    co_return fail("the server could not connect to " + to.str() + ": " + response->message);
  }
  Bytes early(buf.begin() + static_cast<std::ptrdiff_t>(response->size), buf.end());
  co_return std::make_unique<TcpStream>(conn, *id, std::move(early));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Stream>>> openTcp(Client& client, const Destination& to) {
  bool stale = false;
  auto stream = co_await tryOpen(client, to, stale);
  if (stream || !stale) co_return stream;
  co_return co_await tryOpen(client, to, stale);
}

}  // namespace tavrel::core::hy2
