// The inbound types: mixed (HTTP and SOCKS on one port, told apart by the first byte),
// direct (a plain port forward of TCP, UDP or both) and tun (read, not yet started).
#pragma once

#include "core/registry.h"

namespace tavrel::core {

Result<std::unique_ptr<Inbound>> makeMixedInbound(const InboundOptions&, const InboundEnv&);
Result<std::unique_ptr<Inbound>> makeDirectInbound(const InboundOptions&, const InboundEnv&);
Result<std::unique_ptr<Inbound>> makeTunInbound(const InboundOptions&, const InboundEnv&);

}  // namespace tavrel::core
