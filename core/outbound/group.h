// Outbound groups: selector (one member, its default unless changed) and urltest (the member
// that answered a test request fastest, measured again every interval).
#pragma once

#include <chrono>

#include "core/registry.h"

namespace tavrel::core {

// A urltest test address: http://host[:port]/path or https://..., the port following the
// scheme when absent.
struct TestUrl {
  bool tls = false;
  Destination to;
  std::string path;  // origin form, "/" at least
  std::string host;  // for the Host header: the port only when it is not the scheme's
};
Result<TestUrl> parseTestUrl(std::string_view url);

// Time from the dial through `via` to the head of the answer to a GET of `url` (over TLS for
// https, the certificate checked against the URL's host), or why it failed.
asio::awaitable<Result<std::chrono::milliseconds>> measureDelay(Outbound& via, const TestUrl& url,
                                                                const OutboundEnv& env);

void readSelectorOptions(Fields&, OutboundOptions&);
Result<std::shared_ptr<Outbound>> makeSelectorOutbound(const OutboundOptions&, const OutboundEnv&);
void readUrlTestOptions(Fields&, OutboundOptions&);
Result<std::shared_ptr<Outbound>> makeUrlTestOutbound(const OutboundOptions&, const OutboundEnv&);

// The member a group currently uses; the outbound itself for anything else.
Outbound* selectedMember(Outbound& outbound);
// Chooses a selector's member by tag; false for a non-member or a non-selector.
bool selectMember(Outbound& selector, std::string_view tag);

}  // namespace tavrel::core
