// The listening inbound types: mixed (HTTP and SOCKS on one port, told apart by the first
// byte) and direct (a plain port forward of TCP, UDP or both).
#pragma once

#include "core/registry.h"

namespace tavrel::core {

void readMixedInboundOptions(Fields&, InboundOptions&);
Result<std::unique_ptr<Inbound>> makeMixedInbound(const InboundOptions&, const InboundEnv&);
void readDirectInboundOptions(Fields&, InboundOptions&);
Result<std::unique_ptr<Inbound>> makeDirectInbound(const InboundOptions&, const InboundEnv&);

}  // namespace tavrel::core
