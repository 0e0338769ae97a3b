// The "hysteria2" outbound type: the document's options handed to the QUIC client.
#pragma once

#include "core/registry.h"

namespace tavrel::core {

void readHysteria2Options(Fields&, OutboundOptions&);
Result<std::shared_ptr<Outbound>> makeHysteria2Outbound(const OutboundOptions&, const OutboundEnv&);

}  // namespace tavrel::core
