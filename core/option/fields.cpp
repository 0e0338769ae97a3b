/*
 * Reads settings from JSON strictly, throwing ReadError with the dotted path of the value at
 * fault. parseStrictJson() turns text into a document; a Fields then wraps one object, and its
 * typed getters fetch values through raw(), which records the key as used. done() belongs after
 * the getters, since it refuses keys that none of them asked for. The duration functions at the
 * end convert between texts such as "1h30m" and milliseconds.
 */
#include "core/option/fields.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavrel::core {

// Does not return. The getters rely on this and use the value right after a failed check without a
// branch of their own.
void readFail(const std::string& path, const std::string& what) {
  throw ReadError{path.empty() ? what : path + ": " + what};
}

// The parser stores integers too large for 64 bits as floating point. The bound lies just under
// 2^63, about 9.22e18, so 1e20 counts as huge, while 1000.0 does not and is treated as a fraction.
bool isHugeInteger(const nlohmann::json& j) {
  if (!j.is_number_float()) return false;
  const double d = j.get<double>();
  return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) >= 9.2e18;
}

nlohmann::json parseStrictJson(std::string_view text) {
  // A stack with one set of keys per open object, so equal names clash only within the same
  // object. In {"a":{"a":1},"a":2} the inner "a" is fine and the second outer one is the
  // duplicate.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) keys.emplace_back();
    if (ev == E::object_end && !keys.empty()) keys.pop_back();
    if (ev == E::key && !keys.empty() && duplicate.empty() &&
        !keys.back().insert(parsed.get<std::string>()).second) {
      duplicate = parsed.get<std::string>();
    }
    // Keeps every value and lets parsing go on, so a syntax error further along is reported in
    // preference to a repeated key.
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    throw ReadError{"invalid JSON: " + what};
  }
  if (!duplicate.empty()) throw ReadError{"invalid JSON: duplicate key \"" + duplicate + "\""};
  return doc;
}

std::string describeJsonType(const nlohmann::json& j) {
  // Integers beyond 64 bits arrive as floating point: they are whole, only too large.
  if (j.is_number_float() && isHugeInteger(j)) return "a number out of range";
  if (j.is_number_float()) return "a fraction";
  if (j.is_number()) return "a number";
  // Picks the article for the type name: "an object" and "an array", but "a string".
  return std::string("a") + (j.is_object() || j.is_array() ? "n " : " ") + j.type_name();
}

Fields::Fields(const nlohmann::json& j, std::string path) : j_(j), path_(std::move(path)) {
  if (!j.is_object()) readFail(path_, "expected an object, got " + describeJsonType(j));
}

// With the path "tls", the key "insecure" becomes "tls.insecure"; at the top level the key stands
// alone.
std::string Fields::at(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// Does not mark the key as used, so a field that is only tested here is still unknown to done().
bool Fields::has(std::string_view key) const { return j_.contains(key); }

// Null means the key is absent. A JSON null is present and comes back as a value, so the typed
// getters refuse it for its type instead of using their fallback.
const nlohmann::json* Fields::raw(std::string_view key) {
  auto it = j_.find(key);
  if (it == j_.end()) return nullptr;
  used_.emplace(key);
  return &*it;
}

// When not required, a missing key and an empty string give the same result. When required, both
// are errors.
std::string Fields::str(std::string_view key, bool required) {
  const auto* v = raw(key);
  if (!v) {
    if (required) readFail(at(key), "missing");
    return {};
  }
  if (!v->is_string()) readFail(at(key), "expected a string, got " + describeJsonType(*v));
  std::string s = v->get<std::string>();
  if (required && s.empty()) readFail(at(key), "must not be empty");
  return s;
}

bool Fields::boolean(std::string_view key, bool fallback) {
  return optBool(key).value_or(fallback);
}

// Keeps "not set" apart from an explicit false, which boolean() merges with its fallback.
std::optional<bool> Fields::optBool(std::string_view key) {
  const auto* v = raw(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) readFail(at(key), "expected true or false, got " + describeJsonType(*v));
  return v->get<bool>();
}

uint64_t Fields::uint(std::string_view key, uint64_t max, uint64_t fallback) {
  const auto* v = raw(key);
  if (!v) return fallback;
  // Tested before the integer check, which would otherwise call an oversized whole number a wrong
  // type.
  if (isHugeInteger(*v)) readFail(at(key), "value " + v->dump() + " out of range 0 to " + std::to_string(max));
  if (!v->is_number_integer()) {
    readFail(at(key), "expected an integer, got " + describeJsonType(*v));
  }
  // The unsigned test comes first because a value above the int64 maximum would not survive the
  // signed read. A negative number such as -1 fails both tests and falls through to the range
  // error.
  if (v->is_number_unsigned() || v->get<int64_t>() >= 0) {
    const uint64_t n = v->get<uint64_t>();
    if (n <= max) return n;
  }
  readFail(at(key), "value " + v->dump() + " out of range 0 to " + std::to_string(max));
}

uint16_t Fields::port(std::string_view key, bool required, bool allowZero) {
  const auto* v = raw(key);
  if (!v) {
    if (required) readFail(at(key), "missing");
    return 0;
  }
  if (isHugeInteger(*v)) readFail(at(key), "invalid port " + v->dump() + ": out of range 1 to 65535");
  if (!v->is_number_integer()) readFail(at(key), "expected a port number, got " + describeJsonType(*v));
  const bool ok = v->is_number_unsigned() ? v->get<uint64_t>() <= 65535
                                          : v->get<int64_t>() >= 0 && v->get<int64_t>() <= 65535;
  // The zero test runs only for a value already known to lie within 0 to 65535, so the signed read
  // is exact.
  if (!ok || (!allowZero && v->get<int64_t>() == 0)) readFail(at(key), "invalid port " + v->dump());
  return static_cast<uint16_t>(v->get<uint64_t>());
}

std::vector<std::string> Fields::list(std::string_view key) {
  const auto* v = raw(key);
  if (!v) return {};
  // A lone string stands for a list of one.
  if (v->is_string()) return {v->get<std::string>()};
  if (!v->is_array()) {
    readFail(at(key), "expected a string or an array of strings, got " + describeJsonType(*v));
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const auto& e = (*v)[i];
    if (!e.is_string()) {
      readFail(at(key) + "[" + std::to_string(i) + "]", "expected a string, got " + describeJsonType(e));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Both limits are inclusive. The fallback is returned as given, without being held against them.
std::chrono::milliseconds Fields::duration(std::string_view key, std::chrono::milliseconds fallback,
                                           std::chrono::milliseconds min, std::chrono::milliseconds max) {
  const auto* v = raw(key);
  if (!v) return fallback;
  if (!v->is_string()) readFail(at(key), "expected a duration such as \"30s\", got " + describeJsonType(*v));
  const std::string text = v->get<std::string>();
  const auto d = parseDuration(text);
  if (!d) readFail(at(key), "invalid duration \"" + text + "\"");
  if (*d < min || *d > max) {
    readFail(at(key), "duration \"" + text + "\" out of range " + formatDuration(min) + " to " + formatDuration(max));
  }
  return *d;
}

std::vector<Prefix> Fields::prefixes(std::string_view key) {
  std::vector<Prefix> out;
  const auto texts = list(key);
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto p = parsePrefix(texts[i]);
    // The index counts within list()'s result, so an invalid lone string is reported as element
    // [0].
    if (!p) readFail(at(key) + "[" + std::to_string(i) + "]", p.error().text);
    out.push_back(std::move(*p));
  }
  return out;
}

void Fields::listenAddress(std::string& listen) {
  // An absent key leaves the caller's default in `listen` untouched.
  if (!has("listen")) return;
  listen = str("listen");
  if (!isIpLiteral(listen)) readFail(at("listen"), "invalid listen address \"" + listen + "\"");
}

TlsOptions Fields::tls(std::string_view key) {
  TlsOptions t;
  const nlohmann::json* v = raw(key);
  if (!v) return t;
  // The nested object gets its own reader and its own done(), because the outer one only knows
  // that the key itself was read. A misspelt name inside is then refused with the nested path.
  Fields f(*v, at(key));
  t.enabled = f.boolean("enabled");
  t.serverName = f.str("server_name");
  t.insecure = f.boolean("insecure");
  t.certificatePinSha256 = f.str("certificate_pin_sha256");
  f.done();
  return t;
}

void Fields::done() {
  for (auto it = j_.begin(); it != j_.end(); ++it) {
    if (!used_.contains(it.key())) readFail(path_, "unknown field \"" + it.key() + "\"");
  }
}

namespace {

struct DurationDecimal {
  double value = 0;
  std::size_t length = 0;
};

// The plain decimal at the front of `text` ("12", "1.5", ".5", "2."; no sign, exponent, "inf"
// or "nan"), or nothing when it has no digit. Read by hand: floating-point from_chars is
// missing from macOS's libc++ before 13.3.
std::optional<DurationDecimal> leadingDurationDecimal(std::string_view text) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  DurationDecimal d;
  bool digits = false;
  std::size_t i = 0;
  // Digits build up from the left: "12" gives 1, then 1 * 10 + 2.
  for (; i < text.size() && isDigit(text[i]); ++i, digits = true) d.value = d.value * 10 + (text[i] - '0');
  if (i < text.size() && text[i] == '.') {
    // 18 fraction digits are far below a millisecond of the largest unit; the rest only count as read.
    double fraction = 0, scale = 1;
    for (++i; i < text.size() && isDigit(text[i]); ++i, digits = true) {
      if (scale < 1e18) {
        fraction = fraction * 10 + (text[i] - '0');
        scale *= 10;
      }
    }
    // For "2.50" the fraction is 50 and the scale 100, so 0.5 is added to 2.
    d.value += fraction / scale;
  }
  // A single "." gets this far without a digit and is refused.
  if (!digits) return std::nullopt;
  d.length = i;
  return d;
}

}  // namespace

// Adds up number and unit pairs until the text is used up: "1h30m" is 3,600,000 + 1,800,000 =
// 5,400,000 ms. Each number needs a unit, so "10" is refused. Order and repetition are free.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Far beyond any time limit a document sets, and well inside int64 milliseconds.
  constexpr double kLimitMs = 1e15;
  double total = 0;
  while (!text.empty()) {
    const auto number = leadingDurationDecimal(text);
    if (!number) return std::nullopt;
    text.remove_prefix(number->length);
    double unit = 0;
    // "ms" has to come before "m": otherwise "5ms" would be read as five minutes, leaving an "s"
    // with no number.
    for (auto [name, ms] : {std::pair{"ms", 1.0}, {"h", 3'600'000.0}, {"m", 60'000.0}, {"s", 1'000.0}}) {
      if (text.starts_with(name)) {
        unit = ms;
        text.remove_prefix(std::string_view(name).size());
        break;
      }
    }
    if (unit == 0) return std::nullopt;
    total += number->value * unit;
    // Checked after each addition, and written as a negation so that infinity from a very long
    // number, or a NaN, is refused before the cast below.
    if (!(total <= kLimitMs)) return std::nullopt;
  }
  // The cast drops part milliseconds, so "1.5ms" becomes 1.
  return std::chrono::milliseconds(static_cast<int64_t>(total));
}

// Uses the largest unit that divides the value exactly: 5,400,000 gives "90m" and 1,500 gives
// "1500ms". Zero is kept from the hour and minute cases and comes out as "0s".
std::string formatDuration(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms % 3'600'000 == 0 && ms != 0) return std::to_string(ms / 3'600'000) + "h";
  if (ms % 60'000 == 0 && ms != 0) return std::to_string(ms / 60'000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace tavrel::core
