// The UDP side of the direct inbound: one socket, and one association per client address,
// each routed as a packet connection of its own to the fixed destination. Replies go back
// to that client from the address it wrote to. An association ends after the router's UDP
// idle time-out.
#pragma once

#include <memory>

#include "core/inbound/inbound.h"
#include "core/registry.h"

namespace tavrel::core {

std::unique_ptr<Inbound> makeUdpForward(const InboundOptions& o, const InboundEnv& env,
                                        const DirectInboundOptions& d);

}  // namespace tavrel::core
