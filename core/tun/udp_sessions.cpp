/*
 * Turns UDP packets into per-flow connections that coroutines can read and answer. onPacket checks
 * a packet, finds or creates its Session and queues the payload there; SessionConn, handed out
 * through open_, takes from that queue and sends answers through the writer. The table and the
 * connection share the Session, and closing from either side removes it from the table.
 */
#include "core/tun/udp_sessions.h"

#include <algorithm>
#include <cstring>

namespace tavrel::core::tun {

struct UdpSessions::Session {
  static constexpr std::size_t kRing = 64;

  Session(UdpSessions* o, const FlowKey& k) : owner(o), key(k), peer{ipv4Text(k.dst), k.dport} {}

  // A full ring drops the new datagram and keeps the queued ones. The free slot wraps: head 60
  // with count 10 writes slot 70 % 64 = 6.
  void push(std::span<const uint8_t> data) {
    if (count == kRing) return;
    // The slot keeps its capacity: after the first round no datagram allocates.
    ring[(head + count) % kRing].assign(reinterpret_cast<const char*>(data.data()), data.size());
    ++count;
    ready.notify();
  }

  // Wakes a waiting reader, then leaves the table. Clearing owner before the erase means a
  // connection that outlives the table never reaches back into it, and a second close does
  // nothing.
  void close() {
    if (closed) return;
    closed = true;
    ready.notify();
    if (owner) {
      auto* o = std::exchange(owner, nullptr);
      o->sessions_.erase(key);  // may drop the table's reference; a connection holds another
    }
  }

  UdpSessions* owner;
  FlowKey key;
  Destination peer;
  std::array<std::string, kRing> ring;
  std::size_t head = 0, count = 0;
  Signal ready;
  bool closed = false;
};

namespace {

class SessionConn final : public PacketConn {
 public:
  explicit SessionConn(std::shared_ptr<UdpSessions::Session> s, UdpWriter write)
      : s_(std::move(s)), write_(std::move(write)) {}
  ~SessionConn() override { close(); }

  asio::awaitable<std::size_t> readFrom(asio::mutable_buffer buf, Destination& from,
                                        std::error_code& ec) override {
    auto s = s_;  // the session outlives this wait even if the connection closes meanwhile
    while (s->count == 0 && !s->closed) co_await s->ready.wait();
    // Tests the count, not closed: datagrams queued before the close are still delivered, and only
    // then does the read end with an error.
    if (s->count == 0) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    std::string& d = s->ring[s->head];
    // A datagram longer than the buffer is cut and its rest lost: 1500 bytes into 1200 give 1200.
    const std::size_t n = std::min(d.size(), buf.size());
    std::memcpy(buf.data(), d.data(), n);
    s->head = (s->head + 1) % UdpSessions::Session::kRing;
    --s->count;
    from = s->peer;
    ec.clear();
    co_return n;
  }

  // Answers always come from the address the application sent to: that is the association
  // it knows.
  asio::awaitable<void> writeTo(asio::const_buffer buf, const Destination&, std::error_code& ec) override {
    if (s_->closed) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    ec.clear();
    write_(s_->key.dst, s_->key.dport, s_->key.src, s_->key.sport,
           {static_cast<const uint8_t*>(buf.data()), buf.size()});
    co_return;
  }

  void close() override { s_->close(); }

 private:
  std::shared_ptr<UdpSessions::Session> s_;
  UdpWriter write_;
};

}  // namespace

void UdpSessions::onPacket(const Ipv4View& ip) {
  if (ip.payloadSize() < kUdpHeader) return;
  const uint8_t* udp = ip.payload();
  const std::size_t len = get16(udp + 4);
  // The UDP length decides, not the packet's size: bytes beyond it are ignored, and a length of
  // exactly 8 is a valid empty datagram.
  if (len < kUdpHeader || len > ip.payloadSize()) return;
  const FlowKey k{ip.src, ip.dst, get16(udp), get16(udp + 2)};
  const std::span<const uint8_t> data(udp + kUdpHeader, len - kUdpHeader);
  auto it = sessions_.find(k);
  if (it == sessions_.end()) {
    auto s = std::make_shared<Session>(this, k);
    sessions_.emplace(k, s);
    // Queued before open_ runs, so the new connection finds its first datagram waiting even if it
    // is read at once.
    s->push(data);
    open_(std::make_unique<SessionConn>(s, write_), k);
    return;
  }
  it->second->push(data);
}

void UdpSessions::closeAll() {
  // Closing erases from the table: walk a copy.
  std::vector<std::shared_ptr<Session>> all;
  all.reserve(sessions_.size());
  for (auto& [k, s] : sessions_) all.push_back(s);
  for (auto& s : all) s->close();
}

}  // namespace tavrel::core::tun
