#pragma once

#include <string>
#include <string_view>

namespace tavrel::test {

// Absolute paths into the source tree and into this build's tree. Only paths.cpp knows the
// two folders, so the other test files compile the same in any checkout (and ccache reuses them).
std::string sourcePath(std::string_view relative);
std::string binaryPath(std::string_view relative);

}  // namespace tavrel::test
