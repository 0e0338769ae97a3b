// Error texts of the operating system as the core reports them: lower case, like the
// system's own tools print them ("bind: address already in use"), so callers can match them.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace tavrel::core {

// The system's message for `ec` with its first letter in lower case.
std::string osText(const std::error_code& ec);

// "<what>: <os text>", e.g. "listen tcp 127.0.0.1:1080: bind: address already in use".
Error osError(std::string_view what, const std::error_code& ec);

}  // namespace tavrel::core
