#include "core/dns/message.h"

#include <algorithm>

#include "core/net/cursor.h"

namespace tavrel::core::dns {
namespace {

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

bool putName(std::string& out, std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return true;
}

struct Reader : ByteCursor {

  // A name with compression pointers; pointers may only go backwards (no loops). The name's
  // length is bounded as on the wire (255 octets), not by its number of labels and jumps: a
  // legal name of 127 one-letter labels behind a pointer must still read.
  std::string name() {
    std::string out;
    std::size_t at = pos;
    std::size_t wire = 0;
    int jumps = 0;  // each is backwards, but a chain of them costs a step each
    bool jumped = false;
    while (ok && at < d.size()) {
      const uint8_t len = static_cast<uint8_t>(d[at]);
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= d.size()) break;
        const std::size_t target = ((len & 0x3f) << 8) | static_cast<uint8_t>(d[at + 1]);
        if (!jumped) pos = at + 2;
        jumped = true;
        if (target >= at || ++jumps > 127) break;
        at = target;
        continue;
      }
      if (len > 63 || at + 1 + len > d.size()) break;
      wire += 1 + len;
      if (wire > 255) break;
      // A dot inside a label has no dotted text: "google.com" as one label would meet the
      // rules as google.com, and an answer could not repeat the question.
      if (d.substr(at + 1, len).find('.') != std::string_view::npos) break;
      if (len == 0) {
        if (!jumped) pos = at + 1;
        for (char& c : out) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return out;
      }
      if (!out.empty()) out.push_back('.');
      out.append(d.substr(at + 1, len));
      at += 1 + len;
    }
    ok = false;
    return {};
  }
};

}  // namespace

std::string buildQuery(uint16_t id, std::string_view name, uint16_t type) {
  std::string out;
  put16(out, id);
  put16(out, 0x0100);  // recursion desired
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  if (!putName(out, name)) return {};
  put16(out, type);
  put16(out, 1);
  return out;
}

Result<Message> parseMessage(std::string_view wire) {
  Reader r{{wire}};
  Message m;
  m.id = static_cast<uint16_t>(r.u(2));
  m.flags = static_cast<uint16_t>(r.u(2));
  const uint32_t qd = r.u(2), an = r.u(2);
  r.u(4);  // authority and additional counts: not read
  if (!r.ok) return fail("DNS message too short");
  for (uint32_t i = 0; i < qd && r.ok; ++i) {
    Question q;
    q.name = r.name();
    q.type = static_cast<uint16_t>(r.u(2));
    q.qclass = static_cast<uint16_t>(r.u(2));
    m.questions.push_back(std::move(q));
  }
  bool first = true;
  for (uint32_t i = 0; i < an && r.ok; ++i) {
    r.name();
    const uint16_t type = static_cast<uint16_t>(r.u(2));
    r.u(2);
    const uint32_t ttl = r.u(4);
    const uint32_t len = r.u(2);
    if (!r.ok || r.pos + len > wire.size()) return fail("malformed DNS answer");
    const auto* p = reinterpret_cast<const unsigned char*>(wire.data() + r.pos);
    if (type == kTypeA && len == 4) {
      m.addresses.emplace_back(asio::ip::address_v4({p[0], p[1], p[2], p[3]}));
    } else if (type == kTypeAAAA && len == 16) {
      asio::ip::address_v6::bytes_type b;
      std::copy(p, p + 16, b.begin());
      m.addresses.emplace_back(asio::ip::address_v6(b));
    }
    m.minTtl = first ? ttl : std::min(m.minTtl, ttl);
    first = false;
    r.pos += len;
  }
  if (!r.ok) return fail("malformed DNS message");
  return m;
}

std::string buildResponse(const Message& query, uint16_t rcode,
                          const std::vector<asio::ip::address>& addrs, uint32_t ttl) {
  std::string out;
  const Question* q = query.questions.empty() ? nullptr : &query.questions.front();
  std::vector<const asio::ip::address*> fit;
  if (q) {
    for (const auto& a : addrs) {
      if ((q->type == kTypeA && a.is_v4()) || (q->type == kTypeAAAA && a.is_v6())) fit.push_back(&a);
    }
  }
  put16(out, query.id);
  // Response, the query's opcode and RD, recursion available.
  put16(out, static_cast<uint16_t>(0x8000 | (query.flags & 0x7900) | 0x0080 | (rcode & 0xf)));
  put16(out, q ? 1 : 0);
  put16(out, static_cast<uint16_t>(fit.size()));
  put16(out, 0);
  put16(out, 0);
  if (!q) return out;
  putName(out, q->name);
  put16(out, q->type);
  put16(out, q->qclass);
  for (const auto* a : fit) {
    put16(out, 0xc00c);  // the question's name
    put16(out, a->is_v4() ? kTypeA : kTypeAAAA);
    put16(out, 1);
    put32(out, ttl);
    if (a->is_v4()) {
      const auto b = a->to_v4().to_bytes();
      put16(out, 4);
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      const auto b = a->to_v6().to_bytes();
      put16(out, 16);
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  }
  return out;
}

std::string withId(std::string response, uint16_t id) {
  if (response.size() >= 2) {
    response[0] = static_cast<char>(id >> 8);
    response[1] = static_cast<char>(id & 0xff);
  }
  return response;
}

}  // namespace tavrel::core::dns
