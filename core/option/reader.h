// Reads a configuration document into typed options. Every "type" must be registered in the
// context's registry; any malformed value, unknown key, bad address, port or CIDR, repeated
// tag or reference to a missing tag is an error whose text can follow "配置错误：".
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/option/options.h"
#include "core/result.h"

namespace tavrel::core {

Result<Options> readOptions(const Context& ctx, std::string_view json);

}  // namespace tavrel::core
