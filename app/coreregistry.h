// The registry context the client reads and runs its core documents in.
#pragma once

#include <memory>

#include "core/context.h"

namespace tavrel {

// A child of `parent` carrying exactly the types the client uses:
//   inbounds tun, mixed, direct; outbounds direct, block, selector, urltest, hysteria2;
//   DNS transports tcp, udp, tls, https, local; no endpoints, services or certificate providers.
std::shared_ptr<core::Context> coreContext(const std::shared_ptr<core::Context>& parent);

}  // namespace tavrel
