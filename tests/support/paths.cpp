/*
 * Joins a relative path onto the source or build root, both compile-time string literals.
 */
#include "support/paths.h"

namespace tavrel::test {

std::string sourcePath(std::string_view relative) {
  return std::string(TAVREL_SOURCE_DIR "/").append(relative);
}

std::string binaryPath(std::string_view relative) {
  return std::string(TAVREL_BINARY_DIR "/").append(relative);
}

}  // namespace tavrel::test
