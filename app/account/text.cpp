#include "account/text.h"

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

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s, true)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, false)) s.remove_suffix(n);
  return s;
}

}  // namespace tavrel
