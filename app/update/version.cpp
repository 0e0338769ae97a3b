/*
 * Orders dotted version strings and checks that an update URL points at a listed host. Both sides
 * of a comparison go through parts and then partValue, piece by piece from the left.
 */
#include "update/version.h"

#include <charconv>
#include <cstdint>

#include "text.h"

namespace tavrel {

namespace {

// A signed decimal integer filling the whole part, else 0 (letters, empty, out of range).
int64_t partValue(std::string_view part) {
  // from_chars accepts a minus sign but no plus, so one plus is taken off here.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty() || part.front() == '+') return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return v;
}

std::vector<std::string_view> parts(std::string_view v) {
  v = trimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const auto dot = v.find('.');
    // With no dot left, substr takes the whole rest. "1..2" gives an empty middle part, which
    // counts as 0.
    out.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

int compareVersion(std::string_view a, std::string_view b) {
  const auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    // The shorter version is padded with zeros, so "1.2" equals "1.2.0", and "1.10" beats "1.9".
    const int64_t x = i < pa.size() ? partValue(pa[i]) : 0;
    const int64_t y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool allowedUpdateURL(std::string_view url, const std::vector<std::string>& hosts) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  const std::string_view host = url.substr(0, url.find('/'));
  for (const auto& h : hosts) {
    if (!h.empty() && host == h) return true;
  }
  return false;
}

}  // namespace tavrel
