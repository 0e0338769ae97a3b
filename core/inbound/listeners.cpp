/*
 * Reads the options of the mixed and direct inbounds and builds the objects that listen for them.
 * TcpInbound owns the acceptor and runs the accept loop, and its subclasses decide what one
 * connection does: MixedInbound picks a protocol handler, DirectTcpInbound routes to a configured
 * destination. A direct inbound wraps its TCP and UDP sides in one object that starts and closes
 * them together. The read functions must run before the make functions, which take the parsed
 * options out of the body.
 */
#include "core/inbound/listeners.h"

#include "core/inbound/http.h"
#include "core/inbound/socks.h"
#include "core/inbound/udp_forward.h"
#include "core/net/errors.h"
#include "core/net/tcp_stream.h"
#include "core/option/fields.h"
#include "core/route/router.h"

namespace tavrel::core {
namespace {

InboundMetadata metadataFor(const InboundOptions& o) {
  InboundMetadata md;
  md.inbound = o.tag;
  md.inboundType = o.type;
  return md;
}

class TcpInbound : public Inbound {
 public:
  TcpInbound(const InboundOptions& o, const InboundEnv& env, std::string listen, uint16_t port)
      : env_(env), md_(metadataFor(o)), slots_(env.tuning->maxPendingHandshakes, env.tuning->pendingGrace), listen_(std::move(listen)),
        port_(port), acceptor_(env.executor) {}

  Status start() override {
    auto acc = listenTcp(env_.executor, listen_, port_);
    if (!acc) return std::unexpected(acc.error());
    // The member has to hold the open socket before the loop is spawned, because acceptLoop keeps
    // a reference to it. The lambda also keeps `this`, so the inbound must outlive the loop and
    // the sessions, which use env_.
    acceptor_ = std::move(*acc);
    asio::co_spawn(env_.executor,
                   acceptLoop(acceptor_, [this](asio::ip::tcp::socket s) { return session(std::move(s)); },
                              env_.log),
                   asio::detached);
    return {};
  }

  // Stops new connections only. Sessions already running are closed through the entries they add
  // to env_.sessions.
  void close() override {
    std::error_code ignored;
    acceptor_.close(ignored);
  }

 protected:
  virtual asio::awaitable<void> session(asio::ip::tcp::socket sock) = 0;

  InboundEnv env_;
  InboundMetadata md_;
  HandshakeSlots slots_;

 private:
  std::string listen_;
  uint16_t port_;
  asio::ip::tcp::acceptor acceptor_;
};

class MixedInbound final : public TcpInbound {
 public:
  MixedInbound(const InboundOptions& o, const InboundEnv& env, const MixedInboundOptions& m)
      : TcpInbound(o, env, m.listen, m.listenPort) {}

 protected:
  asio::awaitable<void> session(asio::ip::tcp::socket sock) override {
    // The session lives in this coroutine's frame, and its slot points back into it; the
    // destructor gives the slot up on whichever path ends the coroutine.
    ClientSession s(std::move(sock), env_, md_, &slots_);
    std::error_code ec;
    const bool gotFirstByte = co_await s.reader.fill(1, ec);
    if (!gotFirstByte) co_return s.close();
    // The byte is looked at but not consumed, since the handlers parse from the start of the
    // message. SOCKS opens with its version, 5 or 4; anything else, such as the "C" of CONNECT,
    // goes to HTTP.
    switch (s.reader.view()[0]) {
      case 5:
        co_await serveSocks5(s);
        break;
      case 4:
        co_await serveSocks4(s);
        break;
      default:
        co_await serveHttp(s);
    }
  }
};

class DirectTcpInbound final : public TcpInbound {
 public:
  DirectTcpInbound(const InboundOptions& o, const InboundEnv& env, const DirectInboundOptions& d)
      : TcpInbound(o, env, d.listen, d.listenPort), opts_(d) {}

 protected:
  asio::awaitable<void> session(asio::ip::tcp::socket sock) override {
    // No handshake slot is taken: the destination is known without reading from the client, so the
    // session goes straight to the router.
    ClientSession s(std::move(sock), env_, md_);
    Destination to{opts_.overrideAddress, opts_.overridePort};
    // Whichever half is not overridden comes from the listening side. With only override_port
    // 5353, the connection goes to port 5353 on the address the client reached; with only an
    // override address and listen_port 8080, to port 8080 there.
    if (to.host.empty()) to.host = s.local.to_string();
    if (to.port == 0) to.port = opts_.listenPort;
    co_await s.route(std::move(to));
  }

 private:
  DirectInboundOptions opts_;
};

// The direct inbound's TCP and UDP sides on the same port: both start or neither.
class DirectInbound final : public Inbound {
 public:
  explicit DirectInbound(std::vector<std::unique_ptr<Inbound>> sides) : sides_(std::move(sides)) {}

  Status start() override {
    for (std::size_t i = 0; i < sides_.size(); ++i) {
      auto st = sides_[i]->start();
      if (!st) {
        // If TCP is up and UDP fails, i is 1 and side 0 is closed again. Its accept loop, already
        // spawned, then finds the acceptor closed and ends.
        for (std::size_t k = 0; k < i; ++k) sides_[k]->close();
        return st;
      }
    }
    return {};
  }

  void close() override {
    for (auto& s : sides_) s->close();
  }

 private:
  std::vector<std::unique_ptr<Inbound>> sides_;
};

}  // namespace

void readMixedInboundOptions(Fields& f, InboundOptions& o) {
  MixedInboundOptions m;
  f.listenAddress(m.listen);
  m.listenPort = f.port("listen_port", false, true);
  o.body = m;
}

Result<std::unique_ptr<Inbound>> makeMixedInbound(const InboundOptions& o, const InboundEnv& env) {
  return std::make_unique<MixedInbound>(o, env, std::get<MixedInboundOptions>(o.body));
}

void readDirectInboundOptions(Fields& f, InboundOptions& o) {
  DirectInboundOptions d;
  f.listenAddress(d.listen);
  d.listenPort = f.port("listen_port", true);
  d.network = f.str("network");
  if (!d.network.empty() && d.network != "tcp" && d.network != "udp") {
    readFail(f.at("network"), "expected \"tcp\" or \"udp\"");
  }
  d.overrideAddress = f.str("override_address");
  d.overridePort = f.port("override_port", false);
  // With neither set, the session would fill in both halves from the listener itself and forward
  // each connection back to it.
  if (d.overrideAddress.empty() && d.overridePort == 0) {
    readFail(f.path(), "a direct inbound needs override_address or override_port");
  }
  o.body = d;
}

Result<std::unique_ptr<Inbound>> makeDirectInbound(const InboundOptions& o, const InboundEnv& env) {
  const auto& d = std::get<DirectInboundOptions>(o.body);
  // No network named: both.
  std::vector<std::unique_ptr<Inbound>> sides;
  // Each test excludes only the other protocol, so an empty network passes both. TCP is added
  // first and therefore starts first.
  if (d.network != "udp") sides.push_back(std::make_unique<DirectTcpInbound>(o, env, d));
  if (d.network != "tcp") sides.push_back(makeUdpForward(o, env, d));
  return std::make_unique<DirectInbound>(std::move(sides));
}

}  // namespace tavrel::core
