/*
 * Turns llhttp's callbacks into a parser the caller drives, and adds header lookup, wire forms and
 * target splitting. feed() runs llhttp over the caller's bytes; the callbacks gather the pieces in
 * a State and pause llhttp at the end of the head and again at the end of the message, which gives
 * feed() its count of used bytes. An error from feed() sticks to the parser, and one parser serves
 * one message. finish() belongs after the last feed, since for some bodies only the end of the
 * stream completes the message.
 */
#include "core/net/http1.h"

#include <llhttp.h>

#include <cctype>
#include <charconv>
#include <optional>

namespace tavrel::core::http1 {
namespace {

// The casts matter: std::tolower is undefined for negative values, which a plain char above 0x7f
// may be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// llhttp calls back into this through `p.data`; it lives on the heap so a Parser can move.
struct Parser::State {
  llhttp_t p{};
  std::size_t headLimit = kMaxHead;
  // Running total over all feeds, so the limit also holds for a head that arrives in small pieces.
  std::size_t headBytes = 0;
  // Kept between feeds, so a folded line is noticed even when its line break came in the previous
  // piece.
  char lastHeadByte = 0;
  Head head;
  // The header being read. llhttp may deliver a name or value in several pieces, so the callbacks
  // append, and onValueComplete files the pair.
  std::string field;
  std::string value;
  // Set only while feed() runs; when null, body bytes are parsed and dropped.
  std::string* payload = nullptr;
  std::string error;  // set by a callback that refuses the message
  std::optional<Error> failure;  // the message's fault, repeated to every later feed
  bool noBody = false;
  bool tooLarge = false;
  bool headDone = false;
  bool done = false;

  static State& of(llhttp_t* p) { return *static_cast<State*>(p->data); }

  static int onUrl(llhttp_t* p, const char* at, size_t n) {
    of(p).head.target.append(at, n);
    return 0;
  }
  static int onStatus(llhttp_t* p, const char* at, size_t n) {
    of(p).head.reason.append(at, n);
    return 0;
  }
  static int onField(llhttp_t* p, const char* at, size_t n) {
    of(p).field.append(at, n);
    return 0;
  }
  static int onValue(llhttp_t* p, const char* at, size_t n) {
    of(p).value.append(at, n);
    return 0;
  }
  static int onValueComplete(llhttp_t* p) {
    State& s = of(p);
    s.head.headers.emplace_back(std::move(s.field), std::string(trim(s.value)));
    // A moved-from string has an unspecified value; the next header must start from an empty one.
    s.field.clear();
    s.value.clear();
    return 0;
  }
  // Runs once the header lines are over and before any body byte: copies llhttp's findings into
  // `head`, then pauses so that feed() can stop exactly there. A refusal leaves its text in
  // `error` and returns HPE_USER, which why() turns into the reported error.
  static int onHeadersComplete(llhttp_t* p) {
    State& s = of(p);
    if (p->http_major != 1 || p->http_minor > 1) {
      s.error = "unsupported HTTP version";
      return HPE_USER;
    }
    s.head.minor = p->http_minor;
    if (p->type == HTTP_REQUEST) {
      s.head.method = llhttp_method_name(static_cast<llhttp_method_t>(p->method));
    } else {
      // llhttp takes "20" for a status.
      if (p->status_code < 100 || p->status_code > 999) {
        s.error = "malformed HTTP status";
        return HPE_USER;
      }
      s.head.status = p->status_code;
      // These end at their head whatever it says; llhttp would wait for a 304's Content-Length.
      const int st = p->status_code;
      if (st / 100 == 1 || st == 204 || st == 304) s.noBody = true;
    }
    // llhttp's own mark for a body to skip, set before it looks at the framing (returning 1
    // would set it too, but then we could not pause here).
    if (s.noBody) p->flags |= F_SKIPBODY;
    // Must follow the skip mark: llhttp takes a response with neither a length nor chunked coding
    // as running to the end of the stream, hence not keep-alive, unless its body is skipped.
    s.head.keepAlive = llhttp_should_keep_alive(p) != 0;
    s.headDone = true;
    return HPE_PAUSED;
  }
  static int onBody(llhttp_t* p, const char* at, size_t n) {
    if (auto* out = of(p).payload) out->append(at, n);
    return 0;
  }
  static int onMessageComplete(llhttp_t* p) {
    of(p).done = true;
    return HPE_PAUSED;  // the next message is the caller's to start
  }

  // llhttp keeps a pointer to the settings, so they are one static object that outlives the
  // parsers using it.
  static const llhttp_settings_t& settings() {
    static const llhttp_settings_t s = [] {
      llhttp_settings_t v;
      llhttp_settings_init(&v);
      v.on_url = onUrl;
      v.on_status = onStatus;
      v.on_header_field = onField;
      v.on_header_value = onValue;
      v.on_header_value_complete = onValueComplete;
      v.on_headers_complete = onHeadersComplete;
      v.on_body = onBody;
      v.on_message_complete = onMessageComplete;
      return v;
    }();
    return s;
  }

  Error why(llhttp_errno_t err) const {
    if (err == HPE_USER && !error.empty()) return Error{error};
    const char* reason = llhttp_get_error_reason(&p);
    return Error{std::string("malformed HTTP message: ") + (reason ? reason : llhttp_errno_name(err))};
  }

  // llhttp joins an obs-fold continuation to the value before it; a proxy may not pass it on
  // as is, and parsers behind us disagree on it, so it is refused. In a head llhttp accepts
  // only CRLF line ends, so a line starting with whitespace follows a '\n'.
  Status checkHeadBytes(std::string_view bytes) {
    for (char c : bytes) {
      if (lastHeadByte == '\n' && (c == ' ' || c == '\t')) return fail("folded HTTP header line");
      lastHeadByte = c;
    }
    headBytes += bytes.size();
    // A head of exactly `headLimit` bytes passes. The test runs on unfinished heads too, so an
    // endless one is refused as soon as the total goes over.
    if (headBytes > headLimit) {
      tooLarge = true;
      return fail("HTTP head larger than " + std::to_string(headLimit) + " bytes");
    }
    return {};
  }
};

Parser::Parser(Type type, std::size_t headLimit) : s_(std::make_unique<State>()) {
  s_->headLimit = headLimit;
  llhttp_init(&s_->p, type == Type::Request ? HTTP_REQUEST : HTTP_RESPONSE, &State::settings());
  // After llhttp_init, which zeroes the whole struct and would wipe the pointer.
  s_->p.data = s_.get();
}

// Defaulted here rather than in the header because unique_ptr needs the complete State to destroy
// it.
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

// Takes effect only if called before the feed that completes the head, where onHeadersComplete
// reads it.
void Parser::expectNoBody() { s_->noBody = true; }
bool Parser::headDone() const { return s_->headDone; }
bool Parser::done() const { return s_->done; }
bool Parser::chunkedBody() const {
  return s_->headDone && !s_->noBody && (s_->p.flags & F_CHUNKED) != 0 && (s_->p.flags & F_SKIPBODY) == 0;
}
bool Parser::headTooLarge() const { return s_->tooLarge; }
Head& Parser::head() { return s_->head; }
const Head& Parser::head() const { return s_->head; }

Result<std::size_t> Parser::feed(std::string_view bytes, std::string* payload) {
  State& s = *s_;
  if (s.failure) return std::unexpected(*s.failure);
  // Nothing is used once the message is over; bytes of the next message stay with the caller, who
  // needs a new Parser for them.
  if (s.done) return 0;
  const auto refuse = [&s](Error e) {
    s.failure = e;
    return std::unexpected(std::move(e));
  };
  s.payload = payload;
  // Noted before parsing, because headDone may turn true during the call and these bytes still
  // have to be checked as head bytes.
  const bool inHead = !s.headDone;
  llhttp_errno_t err = llhttp_execute(&s.p, bytes.data(), bytes.size());
  std::size_t used = bytes.size();
  if (err == HPE_PAUSED) {
    // The pause position marks the first unused byte: a 40-byte head and 10 body bytes fed
    // together return 40, and the caller feeds the other 10 again. Without the resume, the next
    // execute would only report the pause once more.
    used = static_cast<std::size_t>(llhttp_get_error_pos(&s.p) - bytes.data());
    llhttp_resume(&s.p);
  }
  s.payload = nullptr;
  if (err != HPE_OK && err != HPE_PAUSED) return refuse(s.why(err));
  if (inHead) {
    // Only the part up to the pause is checked, so body bytes from the same read count neither
    // towards the limit nor as folded lines.
    auto checked = s.checkHeadBytes(bytes.substr(0, used));
    if (!checked) return refuse(checked.error());
  }
  if (inHead && s.headDone && !s.done) {
    // Run on without input: a message without a body ends here, and a head whose framing
    // llhttp refuses (a request coding other than chunked) fails now rather than later.
    err = llhttp_execute(&s.p, bytes.data() + used, 0);
    // This pause comes from onMessageComplete: a GET without a body has both headDone() and done()
    // true after a single feed.
    if (err == HPE_PAUSED) llhttp_resume(&s.p);
    if (err != HPE_OK && err != HPE_PAUSED) return refuse(s.why(err));
  }
  return used;
}

Status Parser::finish() {
  State& s = *s_;
  if (s.done) return {};
  if (!s.headDone) return fail("the stream ended inside an HTTP head");
  const llhttp_errno_t err = llhttp_finish(&s.p);
  // For a body that runs to the end of the stream, llhttp_finish calls onMessageComplete, whose
  // HPE_PAUSED comes back here as the result; so both codes are accepted and `done` decides. A
  // body cut short never sets it.
  if ((err == HPE_OK || err == HPE_PAUSED) && s.done) return {};
  return fail("the stream ended inside an HTTP body");
}

// The first match wins when a name repeats. The pointer goes into `headers` and does not survive a
// change to that vector.
const std::string* Head::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

void Head::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return iequals(kv.first, name); });
}

// Looks through every header of that name, not just the first. With "Connection: keep-alive,
// Upgrade", the token "upgrade" is found on the second round.
bool Head::hasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : headers) {
    if (!iequals(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (iequals(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

namespace {

Result<Head> parseWholeHead(Parser::Type type, std::string_view bytes) {
  Parser p(type);
  auto used = p.feed(bytes);
  if (!used) return std::unexpected(used.error());
  // feed() also succeeds on a partial head, so a missing final empty line shows only here.
  if (!p.headDone()) return fail("incomplete HTTP head");
  return std::move(p.head());
}

}  // namespace

Result<Head> parseRequestHead(std::string_view bytes) { return parseWholeHead(Parser::Type::Request, bytes); }
Result<Head> parseResponseHead(std::string_view bytes) { return parseWholeHead(Parser::Type::Response, bytes); }

// Writes the headers as they stand and in order. Nothing such as Host or Content-Length is added;
// the caller sets what the body needs.
std::string formatRequestHead(const Head& h) {
  std::string out = h.method + " " + h.target + " " + std::string(h.version()) + "\r\n";
  for (const auto& [k, v] : h.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

std::string formatResponseHead(const Head& h) {
  std::string out = std::string(h.version()) + " " + std::to_string(h.status) + " " + h.reason + "\r\n";
  for (const auto& [k, v] : h.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

// "[::1]:443" gives host "::1" and port 443, "[::1]" the default port. Without brackets the last
// colon separates host and port.
Result<Destination> parseAuthority(std::string_view a, uint16_t defaultPort) {
  Destination d;
  std::string_view portText;
  if (a.starts_with('[')) {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return fail("malformed host");
    d.host = std::string(a.substr(1, close - 1));
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') return fail("malformed host");
      portText = a.substr(close + 2);
    }
  } else {
    const auto colon = a.rfind(':');
    d.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) portText = a.substr(colon + 1);
  }
  d.port = defaultPort;
  // "host:" leaves the port text empty yet enters here because of its trailing colon, so
  // from_chars fails and it is refused instead of getting the default port.
  if (!portText.empty() || a.ends_with(':')) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
      return fail("invalid port in \"" + std::string(a) + "\"");
    }
    d.port = static_cast<uint16_t>(port);
  }
  // A `defaultPort` of 0 therefore makes the port mandatory.
  if (d.host.empty() || d.port == 0) return fail("missing host or port in \"" + std::string(a) + "\"");
  return d;
}

Result<std::pair<Destination, std::string>> parseAbsoluteTarget(std::string_view target) {
  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || !iequals(target.substr(0, scheme.size()), scheme)) {
    return fail("not an absolute http:// target");
  }
  target.remove_prefix(scheme.size());
  const auto slash = target.find_first_of("/?#");
  std::string_view authority = target.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto dest = parseAuthority(authority, 80);
  if (!dest) return std::unexpected(dest.error());
  std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  if (path.front() != '/') path.insert(path.begin(), '/');
  return std::pair{std::move(*dest), std::move(path)};
}

}  // namespace tavrel::core::http1
