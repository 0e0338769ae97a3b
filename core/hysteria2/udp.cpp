/*
 * Sends and receives proxied UDP packets for one session id on a shared QUIC connection. openUdp
 * registers a UdpState in the session's map, and the UdpConn it returns shares that state, taking
 * packets from its queue and sending its own as datagrams. Reads, writes and the clean-up of a
 * close hop to the connection's executor, where the queue and the map are used. Closing marks the
 * state, wakes a waiting reader and removes the map entry.
 */
#include "core/hysteria2/udp.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

namespace tavrel::core::hy2 {
namespace {

// Never 0, which fragmentUdp refuses for a split packet. The generator is per thread, so it needs
// no lock.
uint16_t randomPacketId() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(1, 65535)(gen));
}

class UdpConn final : public PacketConn {
 public:
  UdpConn(std::shared_ptr<Session> session, std::shared_ptr<UdpState> state)
      : session_(std::move(session)), state_(std::move(state)), ex_(session_->conn->executor()) {}
  ~UdpConn() override { close(); }

  asio::awaitable<std::size_t> readFrom(asio::mutable_buffer buf, Destination& from, std::error_code& ec) override {
    auto work = readOnStrand(buf, from, ec);
    co_return co_await asio::co_spawn(ex_, std::move(work), asio::use_awaitable);
  }

  asio::awaitable<void> writeTo(asio::const_buffer buf, const Destination& to, std::error_code& ec) override {
    auto work = writeOnStrand(buf, to, ec);
    co_await asio::co_spawn(ex_, std::move(work), asio::use_awaitable);
  }

  // May be called repeatedly, and the destructor calls it too; only the first call does the work.
  // The handler captures the shared pointers rather than `this`, because it may run after the
  // object is gone.
  void close() override {
    if (closed_.exchange(true)) return;
    asio::dispatch(ex_, [session = session_, state = state_] {
      state->closed = true;
      state->readable.notify();
      session->udpSessions.erase(state->id);
    });
  }

 private:
  asio::awaitable<std::size_t> readOnStrand(asio::mutable_buffer buf, Destination& from, std::error_code& ec) {
    ec.clear();
    for (;;) {
      // Checked before the queue, so a local close discards waiting packets. A lost connection is
      // checked after it, so packets that already arrived are still delivered.
      if (state_->closed) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
      if (!state_->queue.empty()) {
        auto packet = std::move(state_->queue.front());
        state_->queue.pop_front();
        auto source = parseHostPort(packet.address);
        if (!source) continue;  // a reply whose source we cannot name is dropped
        from = std::move(*source);
        // A packet longer than `buf` is cut, and its tail is lost because the packet has already
        // left the queue.
        size_t n = std::min(buf.size(), packet.payload.size());
        std::memcpy(buf.data(), packet.payload.data(), n);
        co_return n;
      }
      if (session_->conn->closed()) {
        ec = asio::error::connection_aborted;
        co_return 0;
      }
      co_await state_->readable.wait();
    }
  }

  asio::awaitable<void> writeOnStrand(asio::const_buffer buf, const Destination& to, std::error_code& ec) {
    ec.clear();
    if (state_->closed) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    auto& conn = *session_->conn;
    if (conn.closed()) {
      ec = asio::error::connection_aborted;
      co_return;
    }
    if (buf.size() == 0) co_return;  // the protocol carries no empty packets
    // The limit is asked for on each write, so the fragments fit what the connection can carry at
    // that moment.
    auto fragments = fragmentUdp(state_->id, randomPacketId(), to.str(),
                                 {static_cast<const uint8_t*>(buf.data()), buf.size()},
                                 conn.maxDatagramPayload());
    if (!fragments) {
      ec = asio::error::message_size;
      co_return;
    }
    // A full queue drops the packet, as a congested network would.
    for (const auto& f : *fragments) conn.sendDatagram(f);
  }

  // Must stay declared before `ex_`, whose initializer reads the connection through this member.
  std::shared_ptr<Session> session_;
  std::shared_ptr<UdpState> state_;
  asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Splits at the last colon, so "[::1]:443" gives host "::1" and port 443.
Result<Destination> parseHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return fail("bad address");
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return fail("bad address");
    host = host.substr(1, host.size() - 2);
  }
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port text must be digits: "53x" stops early and fails, as do an empty port and
  // 70000. Port 0 is accepted.
  if (err != std::errc() || end != port.data() + port.size() || value > 65535 || port.empty())
    return fail("bad address");
  return Destination{std::string(host), static_cast<uint16_t>(value)};
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> openUdp(Client& client) {
  auto session = co_await client.session();
  if (!session) co_return std::unexpected(session.error());
  if (!(*session)->udp) co_return client.warn("the server does not allow UDP");
  auto state = std::make_shared<UdpState>();
  // Ids come from a counter in the session, so a new session object brings its own numbering.
  state->id = (*session)->nextUdpId++;
  (*session)->udpSessions[state->id] = state;
  co_return std::make_unique<UdpConn>(*session, std::move(state));
}

}  // namespace tavrel::core::hy2
