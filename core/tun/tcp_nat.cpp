/*
 * Gives each TCP flow a port of its own, so that one listener can serve them all. translate
 * handles both directions: a flow's first SYN gets an entry from allocate, and the listener's
 * answers find it again by port. flows_ owns the entries and byPort_ points into them, so the two
 * must change together.
 */
#include "core/tun/tcp_nat.h"

namespace tavrel::core::tun {

namespace {
constexpr uint16_t kFirstPort = 10000;
constexpr auto kClosedLinger = std::chrono::seconds(10);
}  // namespace

// Tries ports in turn from nextPort_, 65535 wrapping to 10000; null when all are taken.
TcpNat::Entry* TcpNat::allocate(const FlowKey& k, Clock::time_point now) {
  for (int tries = 0; tries < 65536 - kFirstPort; ++tries) {
    const uint16_t p = nextPort_;
    nextPort_ = nextPort_ == 65535 ? kFirstPort : static_cast<uint16_t>(nextPort_ + 1);
    if (byPort_[p] || p == listenPort_) continue;
    auto [it, inserted] = flows_.try_emplace(k);
    Entry& e = it->second;
    e.key = k;
    e.port = p;
    e.seen = now;
    // Elements of an unordered_map stay put through a rehash, so the pointer holds until sweep
    // erases the entry.
    byPort_[p] = &e;
    return &e;
  }
  return nullptr;
}

bool TcpNat::translate(Ipv4View& ip, Clock::time_point now) {
  if (ip.fragment || ip.payloadSize() < 20) return false;
  const uint8_t* tcp = ip.payload();
  const uint16_t sport = get16(tcp), dport = get16(tcp + 2);
  const uint8_t flags = tcp[13];
  const bool fin = flags & 0x01, syn = flags & 0x02, rst = flags & 0x04, ack = flags & 0x10;

  if (ip.src == tunAddr_ && sport == listenPort_ && ip.dst == spareAddr_) {
    Entry* e = byPort_[dport];
    if (!e) return false;
    e->seen = now;
    if (fin) e->fins |= 2;
    if (rst) e->reset = true;
    // For a flow A:50000 to B:443 on port 10000, an answer to spare:10000 leaves as B:443 to
    // A:50000.
    rewriteTcp(ip, e->key.dst, e->key.dport, e->key.src, e->key.sport);
    return true;
  }

  const FlowKey k{ip.src, ip.dst, sport, dport};
  Entry* e = nullptr;
  if (auto it = flows_.find(k); it != flows_.end()) {
    e = &it->second;
    // A new connection that reuses a finished flow's ports starts afresh.
    if (syn && !ack && (e->reset || e->fins == 3)) e->fins = 0, e->reset = false;
  } else if (syn && !ack) {
    e = allocate(k, now);
  }
  if (!e) return false;
  e->seen = now;
  if (fin) e->fins |= 1;
  if (rst) e->reset = true;
  rewriteTcp(ip, spareAddr_, e->port, tunAddr_, listenPort_);
  return true;
}

std::optional<FlowKey> TcpNat::flowFor(uint16_t port) const {
  if (const Entry* e = byPort_[port]) return e->key;
  return std::nullopt;
}

void TcpNat::sweep(Clock::time_point now, Clock::duration idle) {
  for (auto it = flows_.begin(); it != flows_.end();) {
    const Entry& e = it->second;
    const bool ended = e.reset || e.fins == 3;
    // Each translated packet renews seen, so an ended flow lingers ten seconds past its last
    // packet and late ones still match.
    if (now - e.seen > (ended ? Clock::duration(kClosedLinger) : idle)) {
      byPort_[e.port] = nullptr;
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tavrel::core::tun
