/*
 * Turns a list of locations into one release for this platform. For each location in turn,
 * fetchManifest downloads the body, checks its detached signature when a public key is set, and
 * only then parses it. A failure at any of these steps moves on to the next location, and the
 * first release that parses ends the search. Nothing is kept between calls, and failures travel as
 * returned errors, with JSON parse exceptions converted on the way.
 */
#include "update/manifest.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <limits>
#include <memory>

#include "account/subscription.h"
#include "text.h"

namespace tavrel {

namespace {

using json = nlohmann::json;

// A member of the wrong type fails the whole record, as a strict decoder would; null and
// absent members keep their zero value.
Status readText(const json& rec, const char* key, std::string& out) {
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(std::string("manifest: \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

Status readInt(const json& rec, const char* key, int64_t& out) {
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return fail(std::string("manifest: \"") + key + "\" is not an integer");
  // The parser stores large positive integers as unsigned, and reading one as int64_t would wrap:
  // 9223372036854775808 would come out negative.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return fail(std::string("manifest: \"") + key + "\" is out of range");
  }
  out = it->get<int64_t>();
  return {};
}

struct PubkeyDeleter {
  void operator()(gnutls_pubkey_st* k) const { gnutls_pubkey_deinit(k); }
};

Result<std::string> fetchBody(const httpClient& http, const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"Cache-Control", "no-cache"}};
  // Anything past 1 MiB is cut off, which leaves a body that no longer decodes.
  req.readAtMost = size_t{1} << 20;
  req.maxBody = std::numeric_limits<size_t>::max();
  auto res = http.send(req);
  if (!res) return fail(res.error().text);
  if (res->status != 200) return fail("HTTP " + std::to_string(res->status));
  return std::move(res->body);
}

}  // namespace

Result<platformRelease> readManifest(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    // The parser's message can quote raw bytes of the body, so it is made valid UTF-8 first.
    return fail(validUtf8(e.what()));
  }
  if (!doc.is_object()) return fail("manifest: not a JSON object");
  platformRelease r;
  auto it = doc.find(kPlatformKey);
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail(std::string("manifest: \"") + kPlatformKey + "\" is not an object");
    // The braced list runs all six reads, in order, before the loop looks at any result; the first
    // error in that order is returned and the partly filled record dropped.
    for (auto st : {readText(*it, "version", r.Version), readText(*it, "min_version", r.MinVersion),
                    readText(*it, "url", r.URL), readText(*it, "sha256", r.SHA256),
                    readInt(*it, "size", r.Size), readText(*it, "notes", r.Notes)}) {
      if (!st) return fail(st.error());
    }
  }
  // Also reached when the platform's member is absent or null, since the record then keeps its
  // defaults.
  if (r.Version.empty()) return fail("版本信息为空");
  return r;
}

Status verifyManifestSignature(std::string_view body, std::string_view signatureBase64,
                               std::string_view publicKey) {
  // Trimming lets the key or the signature file end in a line break.
  const auto key = base64Decode(trimSpace(publicKey), true);
  if (!key || key->size() != 32) return fail("更新签名公钥无效");
  const auto sig = base64Decode(trimSpace(signatureBase64), true);
  if (!sig || sig->size() != 64) return fail("更新信息签名无效");

  gnutls_pubkey_t raw = nullptr;
  if (gnutls_pubkey_init(&raw) < 0) return fail("更新签名公钥无效");
  // From here each return releases the key handle.
  std::unique_ptr<gnutls_pubkey_st, PubkeyDeleter> pub(raw);
  gnutls_datum_t x{reinterpret_cast<unsigned char*>(const_cast<char*>(key->data())),
                   static_cast<unsigned>(key->size())};
  if (gnutls_pubkey_import_ecc_raw(pub.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr) < 0) {
    return fail("更新签名公钥无效");
  }
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(body.data())),
                      static_cast<unsigned>(body.size())};
  gnutls_datum_t s{reinterpret_cast<unsigned char*>(const_cast<char*>(sig->data())),
                   static_cast<unsigned>(sig->size())};
  if (gnutls_pubkey_verify_data2(pub.get(), GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &s) < 0) {
    return fail("更新信息签名无效");
  }
  return {};
}

Result<platformRelease> fetchManifest(const ManifestSource& src, Clock& clock) {
  Error last("版本信息为空");
  for (const auto& location : src.locations) {
    // The time makes each second's address new to caches. The suffix goes before the query, as in
    // "m.json.sig?t=1700000000", so a location must not carry a query of its own.
    const std::string query = "?t=" + std::to_string(clock.unixNow());
    auto body = fetchBody(src.http, location + query);
    if (!body) {
      last = body.error();
      continue;
    }
    if (!src.publicKey.empty()) {
      auto sig = fetchBody(src.http, location + ".sig" + query);
      if (!sig) {
        last = Error("更新信息签名缺失：" + sig.error().text());
        continue;
      }
      if (auto ok = verifyManifestSignature(*body, *sig, src.publicKey); !ok) {
        last = ok.error();
        continue;
      }
    }
    auto release = readManifest(*body);
    if (release) return release;
    last = release.error();
  }
  // With no locations this is still the initial error.
  return fail(last);
}

}  // namespace tavrel
