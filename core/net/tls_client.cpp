/*
 * Provides the pieces of a GnuTLS client connection: credentials, session settings and the
 * certificate check. create() makes credentials that hold the trusted roots and the verify
 * callback, and configureClientSession() attaches them to a session before its handshake. The
 * callback then leads to checkPeerCertificate(), which decides by pin, by no check at all, or by
 * chain and name.
 */
#include "core/net/tls_client.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <asio/ip/address.hpp>
#include <utility>

namespace tavrel::core {
namespace {

bool isIpLiteral(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string gnutlsText(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

}  // namespace

std::string sha256Hex(std::span<const uint8_t> data) {
  uint8_t digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    // The high half of the byte comes first: 0xa7 gives index 10, 'a', then index 7, '7'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

// The comparison is case-sensitive, so a pin in upper-case hex does not match. Differences are
// gathered with OR, and diff stays zero only if all 64 characters agree.
bool pinMatches(std::span<const uint8_t> leafDer, std::string_view pin) {
  const std::string have = sha256Hex(leafDer);
  if (pin.size() != have.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < have.size(); ++i) diff |= static_cast<unsigned char>(have[i] ^ pin[i]);
  return diff == 0;
}

std::string checkPeerCertificate(gnutls_session_t session, const TlsClientOptions& o) {
  if (!o.pin.empty()) {
    unsigned count = 0;
    // The list belongs to the session and must not be freed here. The server's own certificate is
    // its first entry.
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count == 0) return "the server sent no certificate";
    if (!pinMatches({certs[0].data, certs[0].size}, o.pin)) {
      return "the server's certificate does not match the pinned fingerprint";
    }
    return {};
  }
  if (o.insecure) return {};
  unsigned status = 0;
  const char* name = o.serverName.empty() ? nullptr : o.serverName.c_str();
  const int rv = gnutls_certificate_verify_peers3(session, name, &status);
  // A negative result means the check could not be carried out; a certificate that was checked and
  // refused shows up in status instead. Both have to be tested.
  if (rv < 0) return gnutlsText("certificate verification failed", rv);
  if (status == 0) return {};
  gnutls_datum_t text{};
  gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
  std::string why = "certificate verification failed: ";
  why.append(reinterpret_cast<const char*>(text.data), text.size);
  // GnuTLS allocated this text, so it is released with its own function once copied.
  gnutls_free(text.data);
  while (!why.empty() && why.back() == ' ') why.pop_back();
  return why;
}

TlsClientCredentials::~TlsClientCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

TlsClientCredentials::TlsClientCredentials(TlsClientCredentials&& other) noexcept
    : cred_(std::exchange(other.cred_, nullptr)) {}

// Swapping leaves the old credentials with `other`, whose destructor frees them.
TlsClientCredentials& TlsClientCredentials::operator=(TlsClientCredentials&& other) noexcept {
  std::swap(cred_, other.cred_);
  return *this;
}

Result<TlsClientCredentials> TlsClientCredentials::create(const TlsClientOptions& o,
                                                          gnutls_certificate_verify_function* verify) {
  // From here c owns the allocation, so the early returns below free it.
  TlsClientCredentials c;
  int rv = gnutls_certificate_allocate_credentials(&c.cred_);
  if (rv < 0) return fail(gnutlsText("TLS credentials", rv));
  if (!o.insecure && o.pin.empty()) {
    // Both loaders return the number of certificates found, or a negative error, hence the
    // separate test for zero.
    rv = o.caFile.empty() ? gnutls_certificate_set_x509_system_trust(c.cred_)
                          : gnutls_certificate_set_x509_trust_file(c.cred_, o.caFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return fail(gnutlsText("loading trusted certificates", rv));
    if (rv == 0) return fail("no trusted certificates were found");
  }
  // Installed for insecure and pinned clients too, since the pin is compared in this callback.
  gnutls_certificate_set_verify_function(c.cred_, verify);
  return c;
}

// The session only refers to `cred`, so the credentials must outlive it.
Status configureClientSession(gnutls_session_t session, const TlsClientCredentials& cred,
                              const TlsClientOptions& o, bool alpnMandatory) {
  int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred.native());
  if (rv < 0) return fail(gnutlsText("TLS credentials", rv));
  // SNI carries DNS names only, so an IP literal is left out of the hello and matters just for the
  // certificate check.
  if (!o.serverName.empty() && !isIpLiteral(o.serverName)) {
    rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, o.serverName.data(), o.serverName.size());
    if (rv < 0) return fail(gnutlsText("TLS server name", rv));
  }
  if (!o.alpn.empty()) {
    // GnuTLS copies the offer; the datum only borrows the text.
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(o.alpn.data())),
                         static_cast<unsigned>(o.alpn.size())};
    rv = gnutls_alpn_set_protocols(session, &proto, 1, alpnMandatory ? GNUTLS_ALPN_MANDATORY : 0);
    if (rv < 0) return fail(gnutlsText("TLS ALPN", rv));
  }
  return {};
}

}  // namespace tavrel::core
