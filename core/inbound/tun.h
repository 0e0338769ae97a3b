// The "tun" inbound type: a TUN interface whose TCP goes through the kernel's own stack (a
// listener behind an address translation) and whose UDP is handled here, every flow routed
// like a mixed inbound's connection; with auto_route, the machine's traffic is sent into it.
#pragma once

#include "core/registry.h"

namespace tavrel::core {

void readTunInboundOptions(Fields&, InboundOptions&);
Result<std::unique_ptr<Inbound>> makeTunInbound(const InboundOptions&, const InboundEnv&);

}  // namespace tavrel::core
