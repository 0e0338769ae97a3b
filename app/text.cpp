#include "text.h"

#include <array>

namespace tavrel {

namespace {

// UTF-8 forms of the non-ASCII code points Unicode counts as white space.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space that starts (front) or ends (!front) `s`; 0 when none.
size_t spaceAt(std::string_view s, bool front) {
  if (s.empty()) return 0;
  if (asciiSpace(front ? s.front() : s.back())) return 1;
  for (auto w : kWideSpaces) {
    if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
  }
  return 0;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when the bytes
// there are ill-formed. The second-byte ranges rule out overlong forms and surrogates.
size_t sequenceAt(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// The length of the maximal ill-formed prefix of `s` that is replaced by one U+FFFD: the lead
// byte and the continuation bytes that could still have completed it.
size_t illFormedAt(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  size_t n = 1;
  // Grow while the prefix could still begin a valid sequence.
  while (n < want && n < s.size()) {
    std::string probe(s.substr(0, n + 1));
    probe.append(want - n - 1, '\x80');
    if (sequenceAt(probe) == 0) break;
    ++n;
  }
  return n;
}

}  // namespace

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (size_t n = sequenceAt(s)) {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    } else {
      out.append("\uFFFD");
      s.remove_prefix(illFormedAt(s));
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s, true)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, false)) s.remove_suffix(n);
  return s;
}

}  // namespace tavrel
