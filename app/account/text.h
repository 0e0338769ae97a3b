// Small text helpers shared by the account code.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// `s` without white space at either end: ASCII blanks and control white space, and the
// Unicode spaces an input method may type (no-break space, ideographic space, ...).
std::string_view trimSpace(std::string_view s);

}  // namespace tavrel
