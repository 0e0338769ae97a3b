// The SOCKS wire codecs: pure functions over bytes, apart from the handlers that use them.
#include <algorithm>
#include <cstring>

#include "core/inbound/socks.h"

namespace tavrel::core {
namespace {

// The casts to uint8_t stop a signed char from spreading its sign into the result: bytes 01 BB
// give 443. The caller must have checked that `at + 1` is inside `d`.
uint16_t be16(std::string_view d, std::size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]));
}

// Reads 4 bytes at `p`, or 16 when `v6`, without a length of its own, so the caller checks the
// size first.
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
    // Counts the length byte as well as the name. For an 11-byte name addrLen is 12, so the port
    // sits at offset 13 and the whole address takes 15 bytes.
    addrLen = 1 + static_cast<uint8_t>(d[1]);
    if (addrLen == 1) return fail("empty domain name in SOCKS address");
  } else {
    return fail("unknown SOCKS address type " + std::to_string(atyp));
  }
  // From here on the reads at fixed offsets are all in range.
  if (d.size() < 1 + addrLen + 2) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(d.data() + 1);
  r.to.host = atyp == 3 ? std::string(d.substr(2, addrLen - 1)) : ipText(p, atyp == 4);
  r.to.port = be16(d, 1 + addrLen);
  r.size = 1 + addrLen + 2;
  return r;
}

}  // namespace

// Text that parses as an IP address goes out in binary, and other text as a domain name, so the
// type byte depends on `d.host` alone.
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
  // Eight fixed bytes and at least the NUL that ends the user id.
  if (d.size() < 9) return std::nullopt;
  if (d[0] != 4) return fail("not a SOCKS4 request");
  SocksRequest r;
  r.command = static_cast<uint8_t>(d[1]);
  r.to.port = be16(d, 2);
  const auto* ip = reinterpret_cast<const uint8_t*>(d.data() + 4);
  const auto userEnd = d.find('\0', 8);
  if (userEnd == std::string_view::npos) {
    // Bounds how much an unterminated user id can make the caller collect before the request is
    // refused.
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
    // With an empty user id and the name "a.b", the first NUL is at 8, the name at 9 to 11 and its
    // NUL at 12, so the size becomes 13.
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
  // Set only once the whole method list is here; method 0 is "no authentication".
  noAuthOffered = d.substr(2, n).find('\0') != std::string_view::npos;
  return 2 + n;
}

Result<std::optional<SocksRequest>> parseSocks5Request(std::string_view d) {
  if (d.size() < 4) return std::nullopt;
  if (d[0] != 5 || d[2] != 0) return fail("malformed SOCKS5 request");
  auto addr = parseSocksAddr(d.substr(3));
  // An error or a wait for more bytes passes through as it is; the lines below need a parsed
  // address. Their 3 adds VER, CMD and RSV, so an IPv4 request is 7 + 3 = 10 bytes.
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
  // A datagram gets no further bytes, so what means "wait" on a stream is an error here. In the
  // result, `size` is the offset of the payload.
  if (!*addr) return fail("truncated SOCKS5 datagram");
  (*addr)->size += 3;
  return **addr;
}

}  // namespace tavrel::core
