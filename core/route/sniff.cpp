/*
 * Recognises TLS, HTTP/1 and DNS from the first bytes a client sent. sniffStream picks a parser by
 * the first byte, or by port 53, and answers NeedMore when the data ends too early to decide.
 * Nothing is kept between calls, so after NeedMore the caller has to pass the data again from its
 * start with more appended. sniffPacket takes its datagram as complete and tests it for DNS alone.
 */
#include "core/route/sniff.h"

#include <algorithm>
#include <array>

#include "core/net/cursor.h"
#include "core/route/matcher.h"

namespace tavrel::core {
namespace {

using Cursor = ByteCursor;

SniffResult needMore() {
  SniffResult r;
  r.status = SniffResult::NeedMore;
  return r;
}

SniffResult found(std::string protocol, std::string_view domain = {}) {
  return {SniffResult::Found, std::move(protocol), normalizeHost(domain)};
}

SniffResult sniffTls(std::string_view data) {
  if (data.size() < 5) return needMore();
  Cursor rec{data};
  if (rec.u(1) != 0x16 || rec.u(1) != 0x03) return {};
  rec.u(1);
  const uint32_t recordLen = rec.u(2);
  // The record header takes 5 bytes, so a record length of 512 waits until 517 bytes have arrived.
  if (data.size() < 5 + recordLen) return needMore();
  Cursor c{data.substr(5, recordLen)};
  if (c.u(1) != 0x01) return {};  // not a ClientHello
  const uint32_t helloLen = c.u(3);
  // A ClientHello split over several records: take what the first one holds.
  c.d = c.d.substr(0, std::min<std::size_t>(c.d.size(), 4 + helloLen));
  c.take(2 + 32);         // version, random
  c.take(c.u(1));         // session id
  c.take(c.u(2));         // cipher suites
  c.take(c.u(1));         // compression methods
  const uint32_t extLen = c.u(2);
  // A hello that ends before its extensions is still TLS, so it is reported without a name.
  if (!c.ok) return found("tls");
  Cursor ext{c.take(extLen)};
  if (!c.ok) ext = Cursor{c.d.substr(c.pos)};
  while (ext.ok && ext.pos + 4 <= ext.d.size()) {
    const uint32_t type = ext.u(2);
    Cursor body{ext.take(ext.u(2))};
    if (!ext.ok || type != 0) continue;  // 0: server_name
    Cursor list{body.take(body.u(2))};
    while (list.ok && list.pos < list.d.size()) {
      const uint32_t nameType = list.u(1);
      const std::string_view name = list.take(list.u(2));
      if (list.ok && nameType == 0 && !name.empty()) return found("tls", name);
    }
  }
  return found("tls");
}

bool isHttpMethod(std::string_view data) {
  static constexpr std::array<std::string_view, 9> methods{
      "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  // Compares only as many bytes as both sides have, so "PO" passes as a possible "POST " and
  // sniffHttp can ask for more.
  for (auto m : methods) {
    const auto n = std::min(m.size(), data.size());
    if (data.substr(0, n) == m.substr(0, n)) return true;
  }
  return false;
}

bool iequalsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

SniffResult sniffHttp(std::string_view data) {
  if (!isHttpMethod(data)) return {};
  const auto headEnd = data.find("\r\n\r\n");
  const std::string_view head = data.substr(0, headEnd);
  // Starting at the first line break skips the request line, which is not a header.
  for (std::size_t line = head.find("\r\n"); line != std::string_view::npos;
       line = head.find("\r\n", line + 2)) {
    const std::size_t start = line + 2;
    const std::size_t end = head.find("\r\n", start);
    // Until the blank line has arrived, a last line without its line break may still grow: "Host:
    // exam" must not be reported as the name.
    if (end == std::string_view::npos && headEnd == std::string_view::npos) break;  // partial line
    std::string_view h = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto colon = h.find(':');
    if (colon == std::string_view::npos || !iequalsAscii(h.substr(0, colon), "host")) continue;
    std::string_view host = h.substr(colon + 1);
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
    // Drops the port: "[::1]:8080" gives "::1" and "example.com:8080" gives "example.com".
    // Brackets are handled first because an IPv6 literal has colons of its own.
    if (host.starts_with('[')) {
      host = host.substr(1, host.find(']') - 1);
    } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
      host = host.substr(0, c);
    }
    return found("http", host);
  }
  if (headEnd == std::string_view::npos) return needMore();
  return found("http");
}

bool looksLikeDnsQuery(std::string_view msg) {
  Cursor c{msg};
  c.u(2);
  const uint32_t flags = c.u(2);
  const uint32_t qd = c.u(2);
  // Bit 15 marks a response, and bits 11 to 14 hold the opcode, where 0 is a standard query.
  if (!c.ok || (flags & 0x8000) || ((flags >> 11) & 0xf) != 0 || qd == 0) return false;
  c.u(6);
  // The first question's name must be well formed.
  for (;;) {
    const uint32_t len = c.u(1);
    // A label holds at most 63 bytes; the limit also turns away compression pointers, whose first
    // byte is 192 or more.
    if (!c.ok || len > 63) return false;
    if (len == 0) break;
    c.take(len);
  }
  // The question's type and class, two bytes each, must be present too.
  c.u(4);
  return c.ok;
}

}  // namespace

SniffResult sniffStream(std::string_view data, uint16_t port) {
  if (data.empty()) return needMore();
  if (static_cast<uint8_t>(data[0]) == 0x16) return sniffTls(data);
  if (data[0] >= 'A' && data[0] <= 'Z') return sniffHttp(data);
  if (port == 53) {
    if (data.size() < 2) return needMore();
    const std::size_t len = (static_cast<uint8_t>(data[0]) << 8) | static_cast<uint8_t>(data[1]);
    // DNS over TCP puts a two-byte big-endian length first: 0x00 0x1d means 29, so 31 bytes are
    // needed.
    if (data.size() < 2 + len) return needMore();
    if (looksLikeDnsQuery(data.substr(2, len))) return found("dns");
  }
  return {};
}

SniffResult sniffPacket(std::string_view data) {
  if (looksLikeDnsQuery(data)) return found("dns");
  return {};
}

}  // namespace tavrel::core
