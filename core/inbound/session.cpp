#include "core/inbound/session.h"

#include "core/net/tcp_stream.h"
#include "core/net/wrappers.h"
#include "core/route/router.h"

namespace tavrel::core {

namespace {

// Records the client's address in `md` and returns the address it connected to.
asio::ip::address endpoints(const asio::ip::tcp::socket& sock, InboundMetadata& md) {
  std::error_code ec;
  md.source = toDestination(sock.remote_endpoint(ec));
  return sock.local_endpoint(ec).address();
}

}  // namespace

HandshakeSlots::Slot HandshakeSlots::take(Stream* stream, bool* held) {
  const auto now = std::chrono::steady_clock::now();
  // Past the cap only a client that has had its grace makes room; a burst of clients that
  // arrive together all get their turn, each still bound by the handshake deadline.
  if (cap_ > 0 && live_.size() >= cap_ && now - live_.front().since >= grace_) {
    const Holder oldest = live_.front();
    live_.pop_front();
    *oldest.held = false;
    oldest.stream->close();
  }
  *held = true;
  return live_.insert(live_.end(), Holder{stream, held, now});
}

ClientSession::ClientSession(asio::ip::tcp::socket sock, const InboundEnv& e, InboundMetadata m,
                             HandshakeSlots* slots)
    : env(e),
      md(std::move(m)),
      local(endpoints(sock, md)),
      conn(std::make_unique<TcpStream>(std::move(sock))),
      reader(*conn, kHandshakeLimit),
      handshake(e.executor),
      slots_(slots) {
  Stream* raw = conn.get();
  entry = env.sessions->add([raw] { raw->close(); });
  handshake.arm(env.tuning->handshakeTimeout, [raw] { raw->close(); });
  if (slots_) slot_ = slots_->take(raw, &held_);
}

void ClientSession::handshakeDone() {
  if (!held_) return;
  held_ = false;
  slots_->give(slot_);
}

asio::awaitable<bool> ClientSession::send(std::string_view bytes) {
  std::error_code ec;
  co_await conn->write(asio::buffer(bytes), ec);
  co_return !ec;
}

asio::awaitable<void> ClientSession::route(Destination to, DialReply reply) {
  handshakeDone();
  handshake.cancel();
  entry.reset();
  md.destination = std::move(to);
  co_await env.router->routeConnection(withPrefix(reader.take(), std::move(conn)), md, reply);
}

}  // namespace tavrel::core
