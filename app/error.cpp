/*
 * Builds the three coded errors, whose codes survive wrapped() and are tested with is().
 */
#include "error.h"

namespace tavrel {

Error errAuthExpired() { return Error("登录已过期，请重新登录", ErrorCode::AuthExpired); }
Error errExpired() { return Error("EXPIRED", ErrorCode::Expired); }
Error errNeedAdmin() { return Error("NEED_ADMIN", ErrorCode::NeedAdmin); }

}  // namespace tavrel
