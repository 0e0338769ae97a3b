// The "tun" inbound type: its options are read; starting it fails until the TUN engine
// lands here.
#pragma once

#include "core/registry.h"

namespace tavrel::core {

void readTunInboundOptions(Fields&, InboundOptions&);
Result<std::unique_ptr<Inbound>> makeTunInbound(const InboundOptions&, const InboundEnv&);

}  // namespace tavrel::core
