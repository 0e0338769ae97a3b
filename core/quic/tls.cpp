#include "core/quic/tls.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/ip/address.hpp>

namespace tavrel::core::quic {
namespace {

// TLS 1.3 only, QUIC's cipher suites, no middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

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
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

bool pinMatches(std::span<const uint8_t> leafDer, std::string_view pin) {
  const std::string have = sha256Hex(leafDer);
  if (pin.size() != have.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < have.size(); ++i) diff |= static_cast<unsigned char>(have[i] ^ pin[i]);
  return diff == 0;
}

std::string checkPeerCertificate(gnutls_session_t session, std::string_view pin, bool insecure,
                                 const std::string& name) {
  if (!pin.empty()) {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count == 0) return "the server sent no certificate";
    if (!pinMatches({certs[0].data, certs[0].size}, pin)) {
      return "the server's certificate does not match the pinned fingerprint";
    }
    return {};
  }
  if (insecure) return {};
  unsigned status = 0;
  const int rv = gnutls_certificate_verify_peers3(session, name.empty() ? nullptr : name.c_str(), &status);
  if (rv < 0) return gnutlsText("certificate verification failed", rv);
  if (status == 0) return {};
  gnutls_datum_t text{};
  gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
  std::string why = "certificate verification failed: ";
  why.append(reinterpret_cast<const char*>(text.data), text.size);
  gnutls_free(text.data);
  while (!why.empty() && why.back() == ' ') why.pop_back();
  return why;
}

TlsSession::~TlsSession() {
  if (session_) gnutls_deinit(session_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::unique_ptr<TlsSession>> TlsSession::create(const TlsOptions& options) {
  std::unique_ptr<TlsSession> s(new TlsSession());
  s->options_ = options;
  int rv = gnutls_certificate_allocate_credentials(&s->cred_);
  if (rv != 0) return fail(gnutlsText("TLS credentials", rv));
  const bool checkChain = !options.insecure && options.pin.empty();
  if (checkChain) {
    rv = options.caFile.empty()
             ? gnutls_certificate_set_x509_system_trust(s->cred_)
             : gnutls_certificate_set_x509_trust_file(s->cred_, options.caFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return fail(gnutlsText("loading trusted certificates", rv));
    if (rv == 0) return fail("no trusted certificates were found");
  }
  gnutls_certificate_set_verify_function(s->cred_, &TlsSession::verifyPeer);

  rv = gnutls_init(&s->session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return fail(gnutlsText("TLS session", rv));
  if ((rv = gnutls_priority_set_direct(s->session_, kPriority, nullptr)) != 0)
    return fail(gnutlsText("TLS priorities", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(s->session_) != 0)
    return fail("TLS session: QUIC setup failed");
  s->ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<TlsSession*>(ref->user_data)->conn_; };
  s->ref_.user_data = s.get();
  gnutls_session_set_ptr(s->session_, &s->ref_);
  if ((rv = gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, s->cred_)) != 0)
    return fail(gnutlsText("TLS credentials", rv));

  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(s->options_.alpn.data()),
                       static_cast<unsigned>(s->options_.alpn.size())};
  if ((rv = gnutls_alpn_set_protocols(s->session_, &proto, 1, GNUTLS_ALPN_MANDATORY)) != 0)
    return fail(gnutlsText("TLS ALPN", rv));
  if (!options.sni.empty() && !isIpLiteral(options.sni)) {
    rv = gnutls_server_name_set(s->session_, GNUTLS_NAME_DNS, options.sni.data(), options.sni.size());
    if (rv != 0) return fail(gnutlsText("TLS server name", rv));
  }
  return s;
}

std::string TlsSession::alpn() const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

int TlsSession::verifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<TlsSession*>(ref->user_data)->verify();
}

// Runs inside the handshake. Returning non-zero aborts it with a certificate alert.
int TlsSession::verify() {
  verifyError_ = checkPeerCertificate(session_, options_.pin, options_.insecure, options_.sni);
  return verifyError_.empty() ? 0 : -1;
}

}  // namespace tavrel::core::quic
