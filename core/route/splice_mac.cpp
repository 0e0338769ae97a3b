// macOS has no splice(2): relays copy (see relay.cpp).
#include "core/route/splice.h"

namespace tavrel::core {

std::unique_ptr<SplicePipe> SplicePipe::open(std::size_t) { return nullptr; }

// The casts count as uses of the private fields, which avoids unused-field warnings.
SplicePipe::~SplicePipe() {
  (void)readEnd_;
  (void)writeEnd_;
  (void)capacity_;
}

// open() hands out no object here, so this only completes the class and fails at once if reached.
asio::awaitable<SplicePipe::Ended> SplicePipe::run(asio::ip::tcp::socket&, asio::ip::tcp::socket&,
                                                   const std::function<void(std::size_t)>&, std::error_code& ec) {
  ec = std::make_error_code(std::errc::operation_not_supported);
  co_return Ended::ReadFailed;
}

}  // namespace tavrel::core
