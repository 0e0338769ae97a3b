// Strict access to one JSON object of a document: typed getters that know the path for the
// error text, and a check that no unknown key was left over. Errors are thrown as ReadError
// inside the reader only; readOptions turns them into values.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/prefix.h"
#include "core/option/options.h"

namespace tavrel::core {

struct ReadError {
  std::string text;
};

[[noreturn]] void readFail(const std::string& path, const std::string& what);

// Parses JSON text; rejects syntax errors and objects with a repeated key.
nlohmann::json parseStrictJson(std::string_view text);

std::string describeJsonType(const nlohmann::json& j);
// A whole number too large for 64 bits (the JSON reader holds it as floating point).
bool isHugeInteger(const nlohmann::json& j);

class Fields {
 public:
  Fields(const nlohmann::json& j, std::string path);

  const std::string& path() const { return path_; }
  std::string at(std::string_view key) const;  // "path.key"
  bool has(std::string_view key) const;
  const nlohmann::json* raw(std::string_view key);  // marks the key used

  std::string str(std::string_view key, bool required = false);
  bool boolean(std::string_view key, bool fallback = false);
  std::optional<bool> optBool(std::string_view key);
  uint64_t uint(std::string_view key, uint64_t max, uint64_t fallback = 0);
  // 1..65535, or 0 too when `allowZero`.
  uint16_t port(std::string_view key, bool required, bool allowZero = false);
  // A string or an array of strings.
  std::vector<std::string> list(std::string_view key);
  // Within [min, max]; the message names both.
  std::chrono::milliseconds duration(std::string_view key, std::chrono::milliseconds fallback,
                                     std::chrono::milliseconds min, std::chrono::milliseconds max);

  // Pieces that several types' readers share.
  // A string or an array of CIDR prefixes.
  std::vector<Prefix> prefixes(std::string_view key);
  // "listen": an IP literal, into `listen` when present.
  void listenAddress(std::string& listen);
  // A TLS object; the defaults when absent.
  TlsOptions tls(std::string_view key);

  // Fails on the first key no getter asked for.
  void done();

 private:
  const nlohmann::json& j_;
  std::string path_;
  std::set<std::string, std::less<>> used_;
};

// Go-style durations: "300ms", "30s", "3m", "1h30m".
// Durations over about 30,000 years are refused rather than wrapped.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);
// "30s", "5m", "24h", "300ms".
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace tavrel::core
