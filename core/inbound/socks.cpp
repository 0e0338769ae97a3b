#include "core/inbound/socks.h"

#include <array>
#include <cstring>

#include "core/net/errors.h"
#include "core/route/router.h"

namespace tavrel::core {
namespace {

uint16_t be16(std::string_view d, std::size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]));
}

std::string ipText(const uint8_t* p, bool v6) {
  if (!v6) return asio::ip::address_v4({p[0], p[1], p[2], p[3]}).to_string();
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, 16);
  return asio::ip::address_v6(b).to_string();
}

// ATYP ADDR PORT at the start of `d`.
Result<std::optional<SocksRequest>> parseSocksAddr(std::string_view d) {
  if (d.empty()) return std::nullopt;
  SocksRequest r;
  const uint8_t atyp = static_cast<uint8_t>(d[0]);
  std::size_t addrLen = 0;
  if (atyp == 1) addrLen = 4;
  else if (atyp == 4) addrLen = 16;
  else if (atyp == 3) {
    if (d.size() < 2) return std::nullopt;
    addrLen = 1 + static_cast<uint8_t>(d[1]);
    if (addrLen == 1) return fail("empty domain name in SOCKS address");
  } else {
    return fail("unknown SOCKS address type " + std::to_string(atyp));
  }
  if (d.size() < 1 + addrLen + 2) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(d.data() + 1);
  r.to.host = atyp == 3 ? std::string(d.substr(2, addrLen - 1)) : ipText(p, atyp == 4);
  r.to.port = be16(d, 1 + addrLen);
  r.size = 1 + addrLen + 2;
  return r;
}

std::string socks5Reply(uint8_t code, const Destination& bound) {
  std::string out{5, static_cast<char>(code), 0};
  appendSocksAddr(out, bound);
  return out;
}

// A reply with no bound address (0.0.0.0:0). Coroutines call this form: g++ 12 mishandles
// braced temporaries inside a co_await expression.
std::string socks5Reply(uint8_t code) { return socks5Reply(code, Destination{"0.0.0.0", 0}); }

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
  return 1;
}

asio::awaitable<bool> socks5DialReply(Stream& client, DialOutcome o) {
  co_return co_await writeAll(client, socks5Reply(socks5Code(o)));
}

asio::awaitable<bool> socks4DialReply(Stream& client, DialOutcome o) {
  std::string reply(8, '\0');
  reply[1] = static_cast<char>(o == DialOutcome::Connected ? 0x5a : 0x5b);
  co_return co_await writeAll(client, std::move(reply));
}

// The UDP side of one association: datagrams from the client (and only from its address)
// carry a SOCKS header naming their destination; answers go back with their source.
struct Association {
  explicit Association(asio::ip::udp::socket s) : sock(std::move(s)) {}
  asio::ip::udp::socket sock;
  asio::ip::address clientIp;
  std::optional<asio::ip::udp::endpoint> client;
  Stream* control = nullptr;  // null once the control connection has ended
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
      if (!header) continue;
      a_->client = sender;
      from = std::move(header->to);
      const std::size_t payload = n - header->size;
      std::memmove(buf.data(), static_cast<char*>(buf.data()) + header->size, payload);
      co_return payload;
    }
  }

  asio::awaitable<void> writeTo(asio::const_buffer buf, const Destination& to,
                                std::error_code& ec) override {
    ec.clear();
    if (!a_->client) co_return;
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
  s.handshakeDone();
  s.handshake.cancel();
  a->control = s.conn.get();
  asio::co_spawn(ex, s.env.router->routePacketConnection(std::make_unique<SocksUdpConn>(a), s.md),
                 asio::detached);
  // The association lasts as long as the control connection.
  std::array<char, 512> scratch{};
  for (;;) {
    co_await s.conn->read(asio::buffer(scratch), ec);
    if (ec) break;
  }
  a->control = nullptr;
  a->close();
}

}  // namespace

void appendSocksAddr(std::string& out, const Destination& d) {
  std::error_code ec;
  const auto addr = asio::ip::make_address(d.host, ec);
  if (!ec && addr.is_v4()) {
    out.push_back(1);
    const auto b = addr.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec) {
    out.push_back(4);
    const auto b = addr.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out.push_back(3);
    out.push_back(static_cast<char>(std::min<std::size_t>(d.host.size(), 255)));
    out.append(d.host.substr(0, 255));
  }
  out.push_back(static_cast<char>(d.port >> 8));
  out.push_back(static_cast<char>(d.port & 0xff));
}

Result<std::optional<SocksRequest>> parseSocks4Request(std::string_view d) {
  if (d.size() < 9) return std::nullopt;
  if (d[0] != 4) return fail("not a SOCKS4 request");
  SocksRequest r;
  r.command = static_cast<uint8_t>(d[1]);
  r.to.port = be16(d, 2);
  const auto* ip = reinterpret_cast<const uint8_t*>(d.data() + 4);
  const auto userEnd = d.find('\0', 8);
  if (userEnd == std::string_view::npos) {
    if (d.size() > 8 + 255) return fail("SOCKS4 user id too long");
    return std::nullopt;
  }
  r.size = userEnd + 1;
  // 0.0.0.x with x != 0: SOCKS4a, the name follows the user id.
  if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {
    const auto nameEnd = d.find('\0', r.size);
    if (nameEnd == std::string_view::npos) {
      if (d.size() - r.size > 255) return fail("SOCKS4a host name too long");
      return std::nullopt;
    }
    r.to.host = std::string(d.substr(r.size, nameEnd - r.size));
    if (r.to.host.empty()) return fail("empty SOCKS4a host name");
    r.size = nameEnd + 1;
  } else {
    r.to.host = ipText(ip, false);
  }
  return r;
}

Result<std::optional<std::size_t>> parseSocks5Greeting(std::string_view d, bool& noAuthOffered) {
  if (d.size() < 2) return std::nullopt;
  if (d[0] != 5) return fail("not a SOCKS5 greeting");
  const std::size_t n = static_cast<uint8_t>(d[1]);
  if (n == 0) return fail("SOCKS5 greeting offers no method");
  if (d.size() < 2 + n) return std::nullopt;
  noAuthOffered = d.substr(2, n).find('\0') != std::string_view::npos;
  return 2 + n;
}

Result<std::optional<SocksRequest>> parseSocks5Request(std::string_view d) {
  if (d.size() < 4) return std::nullopt;
  if (d[0] != 5 || d[2] != 0) return fail("malformed SOCKS5 request");
  auto addr = parseSocksAddr(d.substr(3));
  if (!addr || !*addr) return addr;
  (*addr)->command = static_cast<uint8_t>(d[1]);
  (*addr)->size += 3;
  return addr;
}

Result<SocksRequest> parseSocksUdpHeader(std::string_view d) {
  if (d.size() < 4 || d[0] != 0 || d[1] != 0) return fail("malformed SOCKS5 datagram");
  if (d[2] != 0) return fail("fragmented SOCKS5 datagram");
  auto addr = parseSocksAddr(d.substr(3));
  if (!addr) return std::unexpected(addr.error());
  if (!*addr) return fail("truncated SOCKS5 datagram");
  (*addr)->size += 3;
  return **addr;
}

asio::awaitable<void> serveSocks4(ClientSession& s) {
  std::error_code ec;
  for (;;) {
    auto req = parseSocks4Request(s.reader.view());
    if (!req) co_return s.close();
    if (*req) {
      const SocksRequest r = **req;
      s.reader.consume(r.size);
      if (r.command != 1) {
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
      s.reader.consume(**greeting);
      if (!noAuth) {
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
      co_await s.send(socks5Reply(req.error().text.starts_with("unknown SOCKS address") ? 8 : 1));
      co_return s.close();
    }
    if (*req) {
      const SocksRequest r = **req;
      s.reader.consume(r.size);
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
