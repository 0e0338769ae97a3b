// The application bundle that holds the running program: the folder the update installer
// replaces.
#pragma once

#include <string>

#include "error.h"
#include "platform/system.h"

namespace tavrel {

// "请把Tavrel拖到「应用程序」文件夹后再更新": the program does not lie inside a ".app" bundle.
inline constexpr const char* kNotInBundle = "请把Tavrel拖到「应用程序」文件夹后再更新";

// The program's own path with its links resolved, less "Contents/MacOS/<program>"; it must
// end in ".app". A path that cannot be found gives the system's error.
Result<std::string> appBundlePath(const ProcessFacts& facts);

}  // namespace tavrel
