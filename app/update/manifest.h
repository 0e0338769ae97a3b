// The update manifest: one JSON object whose members are platforms; this build reads only
// "macos-amd64". Locations are tried in order until one yields this platform's release.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "account/httpclient.h"
#include "error.h"
#include "platform/clock.h"

namespace tavrel {

inline constexpr const char* kPlatformKey = "macos-amd64";

struct platformRelease {
  std::string Version;     // "version"
  std::string MinVersion;  // "min_version"
  std::string URL;         // "url"
  std::string SHA256;      // "sha256", 64 hex digits, either case
  int64_t Size = 0;        // "size"
  std::string Notes;       // "notes"
  bool operator==(const platformRelease&) const = default;
};

// This platform's release in a manifest body; "版本信息为空" when the member is missing or
// has no version, the reader's words when the body is not a manifest.
Result<platformRelease> readManifest(std::string_view body);

// Checks a detached Ed25519 signature (base64) over the manifest's exact bytes.
// `publicKey` is the raw 32-byte key in base64.
Status verifyManifestSignature(std::string_view body, std::string_view signatureBase64,
                               std::string_view publicKey);

struct ManifestSource {
  const httpClient& http;
  std::vector<std::string> locations;  // tried in order
  // When set (base64 raw Ed25519 key), a manifest counts only with a valid signature in
  // location + ".sig"; empty: manifests are taken as they are.
  std::string publicKey;
};

// The first release a location yields, or the error of the last location tried.
Result<platformRelease> fetchManifest(const ManifestSource& src, Clock& clock);

}  // namespace tavrel
