// The subscription: fetching the document of server URIs, decoding it, and reading each
// hysteria2 URI into a Node.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "account/httpclient.h"
#include "state/node.h"

namespace tavrel {

// Fetches the document at `url` and returns its acceptable servers in line order (possibly
// none). Lines that are not acceptable server URIs are skipped. A body over 4 MiB is an
// error, so the caller keeps the servers it has.
Result<std::vector<Node>> fetchNodes(const httpClient& http, const std::string& url);

// Base64 with the standard alphabet; CR and LF are skipped. `padded`: "=" padding is
// required; otherwise it is refused. Bits after the last whole byte are not checked.
std::optional<std::string> base64Decode(std::string_view text, bool padded);

// The document held by a subscription body: padded base64, unpadded base64, or the
// (trimmed) body itself.
std::string decodeSubscription(std::string_view body);

// The servers of a subscription body: the decoded document split at line feeds, each line
// trimmed and read by parseHy2, in line order. Lines that are not servers are skipped.
std::vector<Node> parseDocument(std::string_view body);

// One trimmed line as a server; none when the line is not an acceptable hysteria2 URI.
std::optional<Node> parseHy2(std::string_view line);

}  // namespace tavrel
