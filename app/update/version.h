// Comparing published versions with the running one, and where update archives may come from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// -1 when `a` is older than `b`, 0 when equal, 1 when newer. Dotted numbers; one leading
// lowercase "v" is ignored; a part that is not a plain integer counts as 0.
int compareVersion(std::string_view a, std::string_view b);

// True when `url` is "https://" followed by one of `hosts` exactly (byte for byte, port and
// user name included when the URL carries them), then "/" or nothing.
bool allowedUpdateURL(std::string_view url, const std::vector<std::string>& hosts);

}  // namespace tavrel
