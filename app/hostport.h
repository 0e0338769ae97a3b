// Splitting "host:port" at the last colon; a bracketed IPv6 host loses its brackets.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace tavrel {

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(std::string_view addr);

}  // namespace tavrel
