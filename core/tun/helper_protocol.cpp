/*
 * Turns the helper's requests and replies into bytes and back. Encoding writes what it is given;
 * decoding checks the size before it reads a field and then the name, MTU and address, so a
 * message that decode returns has passed those checks. A reply does not say which request it
 * answers, so both sides must pass the same withDevice.
 */
#include "core/tun/helper_protocol.h"

#include "core/tun/packet.h"

namespace tavrel::core::tun::helper {
namespace {

constexpr std::size_t kNameMax = 15;  // IFNAMSIZ - 1

void append32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  put32(out.data() + out.size() - 4, v);
}

}  // namespace

Status checkName(const std::string& name) {
  if (name.empty()) return {};
  const std::string_view stem = "tavrel";
  bool ok = name.size() <= kNameMax && name.compare(0, stem.size(), stem) == 0;
  const std::string rest = ok ? name.substr(stem.size()) : std::string();
  // What follows the stem may be nothing, "%d" or up to four digits: "tavrel12" leaves "12" and
  // passes, "tavrel12345" leaves five digits and fails.
  if (ok && rest != "%d") {
    ok = rest.size() <= 4;
    for (const char c : rest) ok = ok && c >= '0' && c <= '9';
  }
  if (!ok) return fail("interface name \"" + name + "\" is not one of ours (tavrel, tavrelN or tavrel%d)");
  return {};
}

Status checkMtu(uint32_t mtu) {
  if (mtu < 576 || mtu > 65535) return fail("mtu " + std::to_string(mtu) + " is outside 576 to 65535");
  return {};
}

Status checkAddress(uint32_t address, uint8_t prefixLen) {
  struct Range {
    uint32_t net;
    uint8_t len;
  };
  static constexpr Range kPrivate[] = {
      {0x0a000000, 8}, {0xac100000, 12}, {0xc0a80000, 16}, {0x64400000, 10}, {0xc6120000, 15}};
  const std::string where = ipv4Text(address) + "/" + std::to_string(prefixLen);
  // This bound also keeps the shift for the host mask below in range: a prefix of 0 would shift 32
  // bits by 32, which is undefined.
  if (prefixLen < 24 || prefixLen > 30) return fail("address " + where + ": the prefix must be /24 to /30");
  bool inside = false;
  for (const auto& r : kPrivate) inside = inside || (address >> (32 - r.len)) == (r.net >> (32 - r.len));
  if (!inside) return fail("address " + where + " is not in a private range");
  // For a /30 the mask is 3, so the low two bits may be 1 or 2, but not 0 (the network) or 3 (the
  // broadcast address).
  const uint32_t host = (1u << (32 - prefixLen)) - 1;
  if ((address & host) == 0 || (address & host) == host) return fail("address " + where + " is not a host address");
  return {};
}

std::vector<uint8_t> encode(const Message& m) {
  std::vector<uint8_t> out;
  if (const auto* o = std::get_if<OpenDevice>(&m)) {
    out.push_back(static_cast<uint8_t>(Request::OpenDevice));
    append32(out, o->mtu);
    append32(out, o->address);
    out.push_back(o->prefixLen);
    out.push_back(o->offload ? 1 : 0);
    // The name goes last and without a length, because the end of the datagram ends it.
    out.insert(out.end(), o->name.begin(), o->name.end());
  } else if (const auto* r = std::get_if<InstallRoutes>(&m)) {
    out.push_back(static_cast<uint8_t>(Request::InstallRoutes));
    out.push_back(r->strict ? 1 : 0);
  } else {
    out.push_back(static_cast<uint8_t>(Request::MarkSocket));
  }
  return out;
}

Result<Message> decode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return fail("empty request");
  const auto body = bytes.subspan(1);
  switch (static_cast<Request>(bytes[0])) {
    case Request::OpenDevice: {
      // Ten fixed bytes (4 MTU, 4 address, 1 prefix, 1 offload), then 0 to 15 bytes of name. An
      // offload byte other than 0 or 1 is refused.
      if (body.size() < 10 || body.size() > 10 + kNameMax || body[9] > 1) return fail("malformed device request");
      OpenDevice o;
      o.mtu = get32(body.data());
      o.address = get32(body.data() + 4);
      o.prefixLen = body[8];
      o.offload = body[9] == 1;
      o.name.assign(body.begin() + 10, body.end());
      if (auto st = checkName(o.name); !st) return std::unexpected(st.error());
      if (auto st = checkMtu(o.mtu); !st) return std::unexpected(st.error());
      if (auto st = checkAddress(o.address, o.prefixLen); !st) return std::unexpected(st.error());
      return o;
    }
    case Request::InstallRoutes:
      if (body.size() != 1 || body[0] > 1) return fail("malformed routes request");
      return InstallRoutes{body[0] == 1};
    case Request::MarkSocket:
      if (!body.empty()) return fail("malformed mark request");
      return MarkSocket{};
  }
  // A type byte outside the enum matches no case and ends here.
  return fail("unknown request " + std::to_string(bytes[0]));
}

std::vector<uint8_t> encodeReply(const Reply& r, bool withDevice) {
  std::vector<uint8_t> out{static_cast<uint8_t>(r.ok ? 0 : 1)};
  if (!r.ok) {
    out.insert(out.end(), r.text.begin(), r.text.end());
  } else if (withDevice) {
    append32(out, r.ifindex);
    out.insert(out.end(), r.name.begin(), r.name.end());
  }
  return out;
}

Result<Reply> decodeReply(std::span<const uint8_t> bytes, bool withDevice) {
  if (bytes.empty() || bytes[0] > 1) return fail("malformed reply from the tun helper");
  Reply r;
  r.ok = bytes[0] == 0;
  const auto body = bytes.subspan(1);
  if (!r.ok) {
    r.text.assign(body.begin(), body.end());
  } else if (withDevice) {
    // At least 5 bytes: four of index and one of name, since a created interface cannot be
    // nameless.
    if (body.size() < 5 || body.size() > 4 + kNameMax) return fail("malformed reply from the tun helper");
    r.ifindex = get32(body.data());
    r.name.assign(body.begin() + 4, body.end());
  } else if (!body.empty()) {
    return fail("malformed reply from the tun helper");
  }
  return r;
}

}  // namespace tavrel::core::tun::helper
