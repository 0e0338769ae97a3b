// Quoting for the lines the program hands to /bin/sh and to osascript.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// One shell word: enclosed in single quotes, an inner quote written as '\''.
std::string shellQuote(std::string_view word);
// An AppleScript string literal: backslash and double quote escaped, line feed, carriage
// return and tab as \n \r \t; everything else (other control characters included) as is.
std::string appleScriptQuote(std::string_view text);

}  // namespace tavrel
