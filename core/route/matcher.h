// Matchers built once when a document is read: hashed sets for names and suffixes, sorted
// disjoint ranges for CIDR blocks, so a lookup costs a few hashes or one bisection no matter
// how long the lists are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/net/prefix.h"

namespace tavrel::core {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Names in lower case. A suffix "example.com" matches example.com and every name under it;
// ".example.com" matches only the names under it.
class DomainMatcher {
 public:
  void addExact(std::string_view name);
  void addSuffix(std::string_view suffix);
  bool empty() const { return exact_.empty() && suffix_.empty() && below_.empty(); }
  bool match(std::string_view host) const;

 private:
  StringSet exact_;
  StringSet suffix_;
  StringSet below_;
};

class CidrMatcher {
 public:
  explicit CidrMatcher(const std::vector<Prefix>& prefixes);
  CidrMatcher() = default;
  bool empty() const { return v4_.empty() && v6_.empty(); }
  bool contains(Addr128 addr) const;
  std::size_t rangeCount() const { return v4_.size() + v6_.size(); }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> v4_;  // merged, sorted, inclusive
  std::vector<std::pair<Addr128, Addr128>> v6_;
};

// Lower-cases ASCII letters; a trailing dot (a fully qualified name) is dropped.
std::string normalizeHost(std::string_view host);

}  // namespace tavrel::core
