#include "account/subscription.h"

#include <arpa/inet.h>

#include <charconv>

#include "text.h"

namespace tavrel {

namespace {

// Subscription servers pick the document's format by the User-Agent; this one gets the
// plain list of URIs.
constexpr const char* kUserAgent = "v2rayN/7.0";

// The largest subscription body taken. A server's URI is a few hundred bytes, so ten
// thousand servers in base64 come to about 4 MB, far beyond any real plan; a larger body
// is refused rather than held. Every step after the fetch is linear in the body. The worst
// body, 4 MB of the shortest acceptable line ("hy2://h"), gives half a million servers
// and peaks near 120 MB.
constexpr size_t kMaxDocument = size_t{4} << 20;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isUnreserved(unsigned char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-decodes `s`; none when an escape is not "%" and two hex digits. `plusSpace`: "+"
// stands for a blank (form encoding).
std::optional<std::string> unescape(std::string_view s, bool plusSpace = false) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plusSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// User information: unreserved, sub-delimiters, ":", escapes, and "@" (the last one
// separates the host).
std::optional<std::string> readUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@') return std::nullopt;
  }
  return unescape(s);
}

// A registered name: unreserved, sub-delimiters and text outside US-ASCII, raw or escaped.
// Escapes of ASCII would smuggle separators into the name, so they are refused.
std::optional<std::string> readRegName(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 8 || hexValue(s[i + 2]) < 0) {
        return std::nullopt;
      }
      i += 2;
    } else if (c < 0x80 && !isUnreserved(c) && !isSubDelim(c)) {
      return std::nullopt;
    }
  }
  return unescape(s);
}

// The inside of "[...]": an IPv6 address, optionally with a zone ("%25" and its name).
std::optional<std::string> readIPv6(std::string_view s) {
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    if (s.substr(pct, 3) != "%25" || pct + 3 == s.size()) return std::nullopt;
    for (unsigned char c : s.substr(pct + 3)) {
      if (!isUnreserved(c) && c != '%') return std::nullopt;
    }
    auto z = unescape(s.substr(pct + 3));
    if (!z) return std::nullopt;
    zone = "%" + *z;
    s = s.substr(0, pct);
  }
  std::string addr(s);
  in6_addr bin{};
  if (inet_pton(AF_INET6, addr.c_str(), &bin) != 1) return std::nullopt;
  return addr + zone;
}

// The first port of a port part such as "443", "443,8443" or "20000-30000".
std::optional<std::string> readPort(std::string_view s) {
  for (char c : s) {
    if (!(c >= '0' && c <= '9') && c != ',' && c != '-') return std::nullopt;
  }
  if (s.empty()) return std::string("443");
  s = s.substr(0, s.find_first_of(",-"));
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return std::string(s);
}

// The first value of `name` in a form-encoded query; empty when absent. Pairs with a bad
// escape or a ";" are skipped. Scans instead of collecting every pair, so a line of a
// million pairs costs time in proportion to its length and no memory.
std::string queryValue(std::string_view q, std::string_view name) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto n = unescape(pair.substr(0, eq), true);
    if (!n || *n != name) continue;
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (value) return std::move(*value);
  }
  return {};
}

bool trueWord(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view text, bool padded) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int held = 0;  // sextets of the current quantum
  size_t i = 0;
  auto next = [&]() -> int {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    return i < text.size() ? static_cast<unsigned char>(text[i++]) : -1;
  };
  auto flushPartial = [&] {
    if (held == 2) out.push_back(static_cast<char>(acc >> 4));
    if (held == 3) {
      out.push_back(static_cast<char>(acc >> 10));
      out.push_back(static_cast<char>((acc >> 2) & 0xff));
    }
  };
  for (int c = next(); c >= 0; c = next()) {
    if (c == '=') {
      // Padding closes a quantum of two or three sextets, and nothing may follow it.
      if (!padded || held < 2) return std::nullopt;
      if (held == 2 && next() != '=') return std::nullopt;
      if (next() >= 0) return std::nullopt;
      flushPartial();
      return out;
    }
    const int v = base64Value(static_cast<char>(c));
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++held == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      held = 0;
    }
  }
  if (held != 0 && (padded || held == 1)) return std::nullopt;
  flushPartial();
  return out;
}

std::string decodeSubscription(std::string_view body) {
  const std::string_view text = trimSpace(body);
  if (auto doc = base64Decode(text, true)) return *doc;
  if (auto doc = base64Decode(text, false)) return *doc;
  return std::string(text);
}

std::optional<Node> parseHy2(std::string_view line) {
  std::string_view rest;
  if (line.starts_with("hysteria2://")) {
    rest = line.substr(12);
  } else if (line.starts_with("hy2://")) {
    rest = line.substr(6);
  } else {
    return std::nullopt;
  }

  std::optional<std::string_view> fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  if (!unescape(path)) return std::nullopt;

  Node n;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto auth = readUserinfo(authority.substr(0, at));
    if (!auth) return std::nullopt;
    n.Auth = std::move(*auth);
    authority = authority.substr(at + 1);
  }

  std::string_view portText;
  std::optional<std::string> host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) portText = after.substr(1);
    host = readIPv6(authority.substr(1, close - 1));
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    host = readRegName(authority.substr(0, colon));
  }
  if (!host || host->empty()) return std::nullopt;
  auto port = readPort(portText);
  if (!port) return std::nullopt;
  n.Host = std::move(*host);
  n.Port = std::move(*port);

  if (auto obfs = queryValue(query, "obfs"); !obfs.empty() && obfs != "none") return std::nullopt;
  n.SNI = queryValue(query, "sni");
  if (n.SNI.empty()) n.SNI = n.Host;
  n.Insecure = trueWord(queryValue(query, "insecure"));
  n.PinSHA = queryValue(query, "pinSHA256");

  if (fragment) {
    auto name = unescape(*fragment);
    if (!name) return std::nullopt;
    n.Name = std::move(*name);
  }
  if (n.Name.empty()) n.Name = n.Host;
  // Every field can reach JSON (the page, the settings file, the core document), whose
  // encoder refuses invalid UTF-8: a name in another encoding is shown with U+FFFD in place.
  for (std::string* field : {&n.Name, &n.Host, &n.Port, &n.Auth, &n.SNI, &n.PinSHA}) {
    *field = validUtf8(*field);
  }
  return n;
}

std::vector<Node> parseDocument(std::string_view body) {
  const std::string doc = decodeSubscription(body);
  std::vector<Node> nodes;
  std::string_view rest = doc;
  while (true) {
    auto lf = rest.find('\n');
    if (auto node = parseHy2(trimSpace(rest.substr(0, lf)))) nodes.push_back(std::move(*node));
    if (lf == std::string_view::npos) break;
    rest = rest.substr(lf + 1);
  }
  return nodes;
}

Result<std::vector<Node>> fetchNodes(const httpClient& http, const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}};
  req.maxBody = kMaxDocument;
  auto resp = http.send(req);
  if (!resp) {
    switch (resp.error().kind) {
      case HttpError::Kind::BadRequest: return fail(resp.error().text);
      case HttpError::Kind::TooLarge: return fail("获取节点失败（" + resp.error().text + "）");
      case HttpError::Kind::Transport:
      case HttpError::Kind::Cancelled:  // quitting
      case HttpError::Kind::Sink:
        break;
    }
    return fail("获取节点失败，请检查网络");
  }
  if (resp->status != 200) return fail("获取节点失败（" + std::to_string(resp->status) + "）");
  return parseDocument(resp->body);
}

}  // namespace tavrel
