// Bounds-checked big-endian reads over a byte view, for the wire parsers. A read past the end
// sets `ok` to false and yields zero or an empty view, so a parser can read a whole structure
// and check once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrel::core {

struct ByteCursor {
  std::string_view d;
  std::size_t pos = 0;
  bool ok = true;

  // The next `n` bytes (n <= 4) as a big-endian number.
  uint32_t u(int n) {
    if (pos + static_cast<std::size_t>(n) > d.size()) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(d[pos++]);
    return v;
  }

  std::string_view take(std::size_t n) {
    if (pos + n > d.size()) {
      ok = false;
      return {};
    }
    auto out = d.substr(pos, n);
    pos += n;
    return out;
  }
};

}  // namespace tavrel::core
