/*
 * Makes the macOS implementation the program's own platform, through darwinPlatform.
 */
#include "platform/platform.h"

namespace tavrel {

std::unique_ptr<Platform> nativePlatform(Runner& runner, const ProcessFacts& facts) {
  return darwinPlatform(runner, facts);
}

}  // namespace tavrel
