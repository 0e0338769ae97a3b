// Errors as values inside the core. The text reads well after a prefix such as "配置错误：";
// operating-system errors keep the system's own text ("address already in use").
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace tavrel::core {

struct Error {
  std::string text;
  // Why, where a caller acts on the reason (a dial's refusal or time-out); empty otherwise.
  std::error_code code{};
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }
inline std::unexpected<Error> fail(const std::error_code& ec) { return std::unexpected(Error{ec.message(), ec}); }

}  // namespace tavrel::core
