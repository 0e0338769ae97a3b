// The plain outbounds: direct (the machine's own network), block (refuses everything), and
// the stand-in for an outbound type whose engine is not built into this binary.
#pragma once

#include "core/registry.h"

namespace tavrel::core {

void readDirectOutboundOptions(Fields&, OutboundOptions&);
Result<std::shared_ptr<Outbound>> makeDirectOutbound(const OutboundOptions&, const OutboundEnv&);
void readBlockOutboundOptions(Fields&, OutboundOptions&);
Result<std::shared_ptr<Outbound>> makeBlockOutbound(const OutboundOptions&, const OutboundEnv&);
// Reads like any outbound; every dial fails with "<type> outbound not available".
Result<std::shared_ptr<Outbound>> makeUnavailableOutbound(const OutboundOptions&, const OutboundEnv&);

}  // namespace tavrel::core
