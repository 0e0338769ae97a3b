// Small text helpers: trimming what the user typed, and making outside bytes valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// `s` without white space at either end: ASCII blanks and control white space, and the
// Unicode spaces an input method may type (no-break space, ideographic space, ...).
std::string_view trimSpace(std::string_view s);

// `s` as valid UTF-8: each ill-formed sequence (a stray continuation byte, a truncated or
// overlong form, a surrogate, a code point past U+10FFFF) becomes U+FFFD, the way a browser
// decodes it, so a name in another encoding stays recognisable. Text that comes from outside
// goes through this before it can reach JSON, whose encoder refuses invalid UTF-8.
std::string validUtf8(std::string_view s);

}  // namespace tavrel
