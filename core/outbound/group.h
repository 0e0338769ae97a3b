// Outbound groups: selector (one member, its default unless changed) and urltest (the member
// that answered a test request fastest, measured again every interval).
#pragma once

#include "core/registry.h"

namespace tavrel::core {

Result<std::shared_ptr<Outbound>> makeSelectorOutbound(const OutboundOptions&, const OutboundEnv&);
Result<std::shared_ptr<Outbound>> makeUrlTestOutbound(const OutboundOptions&, const OutboundEnv&);

// The member a group currently uses; the outbound itself for anything else.
Outbound* selectedMember(Outbound& outbound);
// Chooses a selector's member by tag; false for a non-member or a non-selector.
bool selectMember(Outbound& selector, std::string_view tag);

}  // namespace tavrel::core
