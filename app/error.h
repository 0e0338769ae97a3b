// Errors as values. The text of an error is the message the user sees; a few errors are
// recognised by callers by their code, never by comparing text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavrel {

enum class ErrorCode {
  None,         // an ordinary message
  AuthExpired,  // the service no longer accepts the stored token
  Expired,      // the plan has ended or its traffic is used up
  NeedAdmin,    // TUN is wanted but the process lacks administrator rights
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorCode code = ErrorCode::None)
      : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  ErrorCode code() const { return code_; }
  bool is(ErrorCode c) const { return c != ErrorCode::None && code_ == c; }

  // Prefixes the text ("配置错误：" + cause), keeping the code.
  Error wrapped(std::string_view prefix) const {
    return Error(std::string(prefix) + text_, code_);
  }

 private:
  std::string text_;
  ErrorCode code_ = ErrorCode::None;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The errors that callers tell apart by identity.
Error errAuthExpired();  // "登录已过期，请重新登录"
Error errExpired();      // "EXPIRED"
Error errNeedAdmin();    // "NEED_ADMIN"

}  // namespace tavrel
