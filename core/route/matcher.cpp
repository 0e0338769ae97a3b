/*
 * Builds lookup tables from domain names and CIDR prefixes, then answers whether a host or address
 * is in them. Names go through normalizeHost when added; a lookup does not repeat that, so the
 * host must come in normalized. Prefixes become sorted ranges that no longer overlap, which the
 * bisection in inRanges relies on.
 */
#include "core/route/matcher.h"

#include <algorithm>

namespace tavrel::core {
namespace {

constexpr Addr128 kV4Mask = ~Addr128{0xffffffffu};
constexpr Addr128 kMappedV4 = Addr128{0xffff} << 32;

bool isMappedV4(Addr128 a) { return (a & kV4Mask) == kMappedV4; }

template <class T>
void mergeRanges(std::vector<std::pair<T, T>>& r) {
  // Sorting by start means a range can only touch the last one kept: [10,19] and [20,29] become
  // [10,29].
  std::sort(r.begin(), r.end());
  std::vector<std::pair<T, T>> out;
  for (const auto& x : r) {
    // Adjacent blocks merge too; `last + 1` cannot overflow unless last is the maximum.
    if (!out.empty() && (x.first <= out.back().second ||
                         (out.back().second != static_cast<T>(~T{0}) && x.first == out.back().second + 1))) {
      // The later range may lie inside the kept one, so the larger end wins: [1,20] then [5,8]
      // stays [1,20].
      out.back().second = std::max(out.back().second, x.second);
    } else {
      out.push_back(x);
    }
  }
  r.swap(out);
}

template <class T>
bool inRanges(const std::vector<std::pair<T, T>>& r, T a) {
  // The last range that starts at or before `a`.
  auto it = std::upper_bound(r.begin(), r.end(), a,
                             [](T v, const std::pair<T, T>& range) { return v < range.first; });
  // With [10,29] and [40,49], 35 lands on [10,29] and fails its end. A value below the first range
  // has no predecessor.
  return it != r.begin() && a <= std::prev(it)->second;
}

}  // namespace

std::string normalizeHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void DomainMatcher::addExact(std::string_view name) { exact_.insert(normalizeHost(name)); }

void DomainMatcher::addSuffix(std::string_view suffix) {
  if (suffix.starts_with('.')) {
    // Stored without the leading dot, so match() can compare it with a parent name as it stands.
    below_.insert(normalizeHost(suffix.substr(1)));
  } else {
    suffix_.insert(normalizeHost(suffix));
  }
}

bool DomainMatcher::match(std::string_view host) const {
  if (exact_.contains(host) || suffix_.contains(host)) return true;
  if (suffix_.empty() && below_.empty()) return false;
  // Tries each parent in turn: a.example.com gives example.com, then com. below_ is asked only
  // here, never for the host itself.
  for (std::size_t dot = host.find('.'); dot != std::string_view::npos;
       dot = host.find('.', dot + 1)) {
    const std::string_view parent = host.substr(dot + 1);
    if (suffix_.contains(parent) || below_.contains(parent)) return true;
  }
  return false;
}

CidrMatcher::CidrMatcher(const std::vector<Prefix>& prefixes) {
  for (const auto& p : prefixes) {
    if (p.v4) {
      v4_.emplace_back(static_cast<uint32_t>(p.first()), static_cast<uint32_t>(p.last()));
    } else {
      v6_.emplace_back(p.first(), p.last());
    }
  }
  mergeRanges(v4_);
  mergeRanges(v6_);
}

bool CidrMatcher::contains(Addr128 addr) const {
  // A mapped address is looked up only among the IPv4 ranges, so the IPv6 prefix ::/0 does not
  // match it.
  if (isMappedV4(addr)) return inRanges(v4_, static_cast<uint32_t>(addr));
  return inRanges(v6_, addr);
}

}  // namespace tavrel::core
