/*
 * Sets up the GnuTLS client session for a QUIC handshake driven by ngtcp2. The session's user
 * pointer leads to ref_, and from there both ngtcp2's helper and verifyPeer find their way back to
 * the object. The connection is made later than the session, so attach has to supply it before the
 * handshake starts. When the peer's certificate is refused, the reason stays in verifyError_.
 */
#include "core/quic/tls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace tavrel::core::quic {
namespace {

// TLS 1.3 only, QUIC's cipher suites, no middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutlsText(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

}  // namespace

TlsSession::~TlsSession() {
  // This runs before the members are destroyed, so the session is gone before cred_.
  if (session_) gnutls_deinit(session_);
}

Result<std::unique_ptr<TlsSession>> TlsSession::create(const TlsClientOptions& options) {
  if (options.alpn.empty()) return fail("TLS ALPN: QUIC needs one");
  std::unique_ptr<TlsSession> s(new TlsSession());
  // A copy is kept because verify reads the options during the handshake, long after create
  // returned.
  s->options_ = options;
  auto cred = TlsClientCredentials::create(options, &TlsSession::verifyPeer);
  if (!cred) return std::unexpected(cred.error());
  s->cred_ = std::move(*cred);

  // QUIC does not use TLS's EndOfEarlyData message, hence the second flag.
  int rv = gnutls_init(&s->session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return fail(gnutlsText("TLS session", rv));
  if ((rv = gnutls_priority_set_direct(s->session_, kPriority, nullptr)) != 0)
    return fail(gnutlsText("TLS priorities", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(s->session_) != 0)
    return fail("TLS session: QUIC setup failed");
  // conn_ is read at each call, not captured now, as it is still null here.
  s->ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<TlsSession*>(ref->user_data)->conn_; };
  s->ref_.user_data = s.get();
  gnutls_session_set_ptr(s->session_, &s->ref_);
  auto configured = configureClientSession(s->session_, s->cred_, s->options_, true);
  if (!configured) return std::unexpected(configured.error());
  return s;
}

std::string TlsSession::alpn() const {
  gnutls_datum_t proto{};
  // The name points into memory of the session, so it is returned as a copy.
  if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

int TlsSession::verifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<TlsSession*>(ref->user_data)->verify();
}

// Runs inside the handshake. Returning non-zero aborts it with a certificate alert.
int TlsSession::verify() {
  verifyError_ = checkPeerCertificate(session_, options_);
  return verifyError_.empty() ? 0 : -1;
}

}  // namespace tavrel::core::quic
