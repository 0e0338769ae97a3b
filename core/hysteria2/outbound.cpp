/*
 * Presents the client as an outbound whose work runs on the client's strand. Calls that return a
 * result spawn a coroutine there and wait for it, while networkChanged() and close() are
 * dispatched without waiting. Each piece of work holds its own shared pointer to the client, so it
 * can finish after the outbound is destroyed. The link listener is set directly, off the strand,
 * which is why it has to come before any use.
 */
#include "core/hysteria2/outbound.h"

#include "core/hysteria2/tcp.h"
#include "core/hysteria2/udp.h"

namespace tavrel::core::hy2 {

Hysteria2Outbound::Hysteria2Outbound(asio::any_io_executor ex, Options options, Logger log,
                                     std::shared_ptr<const LinkListener> links)
    : client_(std::make_shared<Client>(std::move(ex), std::move(options), std::move(log), std::move(links))) {}

Hysteria2Outbound::~Hysteria2Outbound() { close(); }

const std::string& Hysteria2Outbound::type() const {
  static const std::string kType = "hysteria2";
  return kType;
}

// g++ 12 destroys a lambda temporary inside a co_await expression twice, so the work on the
// strand is spawned from named coroutines.
namespace {

// The destination is taken by value, so the coroutine frame has its own copy and does not rely on
// the caller's reference across suspensions.
asio::awaitable<Result<std::unique_ptr<Stream>>> tcpOnStrand(std::shared_ptr<Client> client, Destination to) {
  co_return co_await openTcp(*client, to);
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> udpOnStrand(std::shared_ptr<Client> client) {
  co_return co_await openUdp(*client);
}

asio::awaitable<LinkReport> checkOnStrand(std::shared_ptr<Client> client) { co_return co_await client->checkLink(); }

asio::awaitable<Hysteria2Outbound::Link> linkOnStrand(std::shared_ptr<Client> client) {
  // Reads current() instead of calling session(), so asking for the state never dials. Nothing
  // suspends between these reads, so current_ cannot be replaced under the reference.
  const auto& s = client->current();
  if (!s || s->conn->closed()) co_return Hysteria2Outbound::Link::None;
  co_return s->conn->quiet() ? Hysteria2Outbound::Link::Quiet : Hysteria2Outbound::Link::Busy;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Stream>>> Hysteria2Outbound::dialTcp(const Destination& to) {
  auto work = tcpOnStrand(client_, to);
  co_return co_await asio::co_spawn(client_->strand(), std::move(work), asio::use_awaitable);
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> Hysteria2Outbound::listenUdp(const Destination&) {
  auto work = udpOnStrand(client_);
  co_return co_await asio::co_spawn(client_->strand(), std::move(work), asio::use_awaitable);
}

asio::awaitable<Hysteria2Outbound::Link> Hysteria2Outbound::link() {
  auto work = linkOnStrand(client_);
  co_return co_await asio::co_spawn(client_->strand(), std::move(work), asio::use_awaitable);
}

asio::awaitable<Hysteria2Outbound::Connections> Hysteria2Outbound::connections() {
  // The client is a parameter, not a capture: parameters are copied into the coroutine frame,
  // while captures would die with the lambda temporary at the end of this statement.
  auto work = [](std::shared_ptr<Client> c) -> asio::awaitable<Connections> {
    const auto& live = c->current();
    co_return Connections{c->openConnections(), live && !live->conn->closed() ? live->conn->unreadBytes() : 0};
  }(client_);
  co_return co_await asio::co_spawn(client_->strand(), std::move(work), asio::use_awaitable);
}

asio::awaitable<LinkReport> Hysteria2Outbound::checkLink() {
  auto work = checkOnStrand(client_);
  co_return co_await asio::co_spawn(client_->strand(), std::move(work), asio::use_awaitable);
}

void Hysteria2Outbound::setLinkListener(std::shared_ptr<const LinkListener> listener) {
  client_->setLinkListener(std::move(listener));
}

void Hysteria2Outbound::networkChanged(bool wake) {
  asio::dispatch(client_->strand(), [client = client_, wake] { client->networkChanged(wake); });
}

// May run twice, once by an explicit call and once from the destructor; the second shutdown()
// finds both session pointers already empty.
void Hysteria2Outbound::close() {
  asio::dispatch(client_->strand(), [client = client_] { client->shutdown(); });
}

}  // namespace tavrel::core::hy2
