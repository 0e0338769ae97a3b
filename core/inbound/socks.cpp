/*
 * Serves SOCKS4 and SOCKS5 clients, from the first bytes of the handshake to a routed connection.
 * Each handler parses the session's read-ahead buffer, reads more while the message is incomplete,
 * and consumes only what it understood. A connect request ends in the session's route(), with a
 * callback that answers the client once the dial has ended. A SOCKS5 UDP request instead keeps the
 * control connection in the session and gives the router a packet connection; the two share an
 * Association, and the end of either side ends the other.
 */
#include "core/inbound/socks.h"

#include <array>
#include <cstring>

#include "core/net/errors.h"
#include "core/route/router.h"

namespace tavrel::core {
namespace {

std::string socks5Reply(uint8_t code, const Destination& bound) {
  std::string out{5, static_cast<char>(code), 0};
  appendSocksAddr(out, bound);
  return out;
}

// A reply with no bound address (0.0.0.0:0). Coroutines call this form: g++ 12 mishandles
// braced temporaries inside a co_await expression.
std::string socks5Reply(uint8_t code) { return socks5Reply(code, Destination{"0.0.0.0", 0}); }

// Taking the bytes by value keeps them in the coroutine frame while the write is suspended.
asio::awaitable<bool> writeAll(Stream& client, std::string bytes) {
  std::error_code ec;
  co_await client.write(asio::buffer(bytes), ec);
  co_return !ec;
}

uint8_t socks5Code(DialOutcome o) {
  switch (o) {
    case DialOutcome::Connected: return 0;
    case DialOutcome::NotAllowed: return 2;
    case DialOutcome::Unreachable: return 4;
    case DialOutcome::Refused: return 5;
    case DialOutcome::TimedOut: return 6;  // "TTL expired", the nearest code for a time-out
    case DialOutcome::Failed: break;
  }
  // General failure, for a dial that ended with no more precise outcome.
  return 1;
}

// Runs after route() has moved the stream out of the session, so it writes to the stream it is
// given and not through ClientSession::send.
asio::awaitable<bool> socks5DialReply(Stream& client, DialOutcome o) {
  co_return co_await writeAll(client, socks5Reply(socks5Code(o)));
}

asio::awaitable<bool> socks4DialReply(Stream& client, DialOutcome o) {
  std::string reply(8, '\0');
  // SOCKS4 has one code for success and this one for each kind of failure; the other bytes, with
  // the port and address, stay zero.
  reply[1] = static_cast<char>(o == DialOutcome::Connected ? 0x5a : 0x5b);
  co_return co_await writeAll(client, std::move(reply));
}

// The UDP side of one association: datagrams from the client (and only from its address)
// carry a SOCKS header naming their destination; answers go back with their source.
struct Association {
  explicit Association(asio::ip::udp::socket s) : sock(std::move(s)) {}
  asio::ip::udp::socket sock;
  asio::ip::address clientIp;
  // Empty until the first valid datagram, then the sender of the latest one, so answers follow a
  // client that changes its port.
  std::optional<asio::ip::udp::endpoint> client;
  Stream* control = nullptr;  // null once the control connection has ended
  // Reached from both sides, possibly more than once. Closing the control stream makes the read
  // loop in udpAssociate fail, and closing the socket makes a waiting readFrom fail.
  void close() {
    std::error_code ignored;
    sock.close(ignored);
    if (control) control->close();
  }
};

class SocksUdpConn final : public PacketConn {
 public:
  explicit SocksUdpConn(std::shared_ptr<Association> a) : a_(std::move(a)) {}
  ~SocksUdpConn() override { a_->close(); }

  asio::awaitable<std::size_t> readFrom(asio::mutable_buffer buf, Destination& from,
                                        std::error_code& ec) override {
    for (;;) {
      asio::ip::udp::endpoint sender;
      const std::size_t n = co_await a_->sock.async_receive_from(
          buf, sender, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return 0;
      if (sender.address() != a_->clientIp) continue;  // not our client
      const std::string_view data(static_cast<const char*>(buf.data()), n);
      auto header = parseSocksUdpHeader(data);
      // A malformed datagram is dropped and the wait goes on; only a socket error ends the read.
      if (!header) continue;
      a_->client = sender;
      from = std::move(header->to);
      const std::size_t payload = n - header->size;
      // The payload moves to the front of the caller's buffer, over the header, hence memmove. For
      // an IPv4 destination the header takes 10 bytes, so a 110-byte datagram returns 100. The
      // buffer needs room for both.
      std::memmove(buf.data(), static_cast<char*>(buf.data()) + header->size, payload);
      co_return payload;
    }
  }

  asio::awaitable<void> writeTo(asio::const_buffer buf, const Destination& to,
                                std::error_code& ec) override {
    ec.clear();
    // Before the client has sent anything its port is unknown, so the datagram is dropped without
    // an error.
    if (!a_->client) co_return;
    // Two reserved bytes and fragment number 0. Because out_ is shared between calls, one writeTo
    // must finish before the next begins.
    out_.assign({0, 0, 0});
    appendSocksAddr(out_, to);
    out_.append(static_cast<const char*>(buf.data()), buf.size());
    co_await a_->sock.async_send_to(asio::buffer(out_), *a_->client,
                                    asio::redirect_error(asio::use_awaitable, ec));
  }

  void close() override { a_->close(); }

 private:
  std::shared_ptr<Association> a_;
  std::string out_;  // reused for every datagram sent
};

asio::awaitable<void> udpAssociate(ClientSession& s) {
  const auto ex = s.env.executor;
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  // Binds to the address the client already reached; port 0 lets the system choose, and the reply
  // below tells the client which port it got.
  const asio::ip::udp::endpoint bindAt(s.local, 0);
  sock.open(bindAt.protocol(), ec);
  if (!ec) sock.bind(bindAt, ec);
  if (ec) {
    co_await s.send(socks5Reply(1));
    co_return;
  }
  auto a = std::make_shared<Association>(std::move(sock));
  a->clientIp = asio::ip::make_address(s.md.source.host, ec);
  const auto bound = a->sock.local_endpoint(ec);
  const Destination boundAt{bound.address().to_string(), bound.port()};
  const bool replied = co_await s.send(socks5Reply(0, boundAt));
  if (!replied) {
    co_return;
  }
  // route() does this for TCP, but here the session keeps the stream. Without the cancel, the
  // handshake deadline would close a working association. The shutdown entry stays, so the control
  // connection can still be closed from outside.
  s.handshakeDone();
  s.handshake.cancel();
  // Set before the spawn, so that a packet connection dropped early by the router also ends the
  // loop below.
  a->control = s.conn.get();
  asio::co_spawn(ex, s.env.router->routePacketConnection(std::make_unique<SocksUdpConn>(a), s.md),
                 asio::detached);
  // The association lasts as long as the control connection.
  std::array<char, 512> scratch{};
  for (;;) {
    co_await s.conn->read(asio::buffer(scratch), ec);
    if (ec) break;
  }
  // The router may still hold the association after this session and its stream are gone, so the
  // pointer is cleared first.
  a->control = nullptr;
  a->close();
}

}  // namespace

asio::awaitable<void> serveSocks4(ClientSession& s) {
  std::error_code ec;
  for (;;) {
    // Three results: an error closes the connection, an empty value means more bytes are needed,
    // and a value is a full request. Nothing is consumed until then, so each pass parses from the
    // start.
    auto req = parseSocks4Request(s.reader.view());
    if (!req) co_return s.close();
    if (*req) {
      const SocksRequest r = **req;
      s.reader.consume(r.size);
      if (r.command != 1) {
        // The length is explicit because the reply begins with a zero byte, where a plain C string
        // would end.
        co_await s.send(std::string_view("\0\x5b\0\0\0\0\0\0", 8));
        co_return s.close();
      }
      co_return co_await s.route(r.to, socks4DialReply);
    }
    const bool filled = co_await s.reader.fillMore(ec);
    if (!filled) co_return s.close();
  }
}

asio::awaitable<void> serveSocks5(ClientSession& s) {
  std::error_code ec;
  for (;;) {
    bool noAuth = false;
    auto greeting = parseSocks5Greeting(s.reader.view(), noAuth);
    if (!greeting) co_return s.close();
    if (*greeting) {
      // Consumes the greeting alone: 05 01 00 takes 3 bytes. A request sent along with it stays in
      // the buffer, and the loop below parses it without another read.
      s.reader.consume(**greeting);
      if (!noAuth) {
        // 0xff tells the client that none of its methods is accepted; only the one without
        // authentication is.
        co_await s.send(std::string_view("\x05\xff", 2));
        co_return s.close();
      }
      const bool replied = co_await s.send(std::string_view("\x05\x00", 2));
      if (!replied) co_return s.close();
      break;
    }
    const bool filled = co_await s.reader.fillMore(ec);
    if (!filled) co_return s.close();
  }
  for (;;) {
    auto req = parseSocks5Request(s.reader.view());
    if (!req) {
      // Code 8, address type not supported, is chosen by the start of the parser's error text, so
      // that wording and this test must change together.
      co_await s.send(socks5Reply(req.error().text.starts_with("unknown SOCKS address") ? 8 : 1));
      co_return s.close();
    }
    if (*req) {
      const SocksRequest r = **req;
      s.reader.consume(r.size);
      // Command 3 asks for UDP. The address in the request is not used, and this call returns only
      // when the association is over.
      if (r.command == 3) co_return co_await udpAssociate(s);
      if (r.command != 1) {
        co_await s.send(socks5Reply(7));  // command not supported
        co_return s.close();
      }
      co_return co_await s.route(r.to, socks5DialReply);
    }
    const bool filled = co_await s.reader.fillMore(ec);
    if (!filled) co_return s.close();
  }
}

}  // namespace tavrel::core
