// The TLS side of a QUIC client connection on GnuTLS: ALPN, SNI and the three ways of
// accepting the server's certificate.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavrel::core::quic {

struct TlsOptions {
  std::string sni;          // sent unless it is an IP literal; the name the certificate must carry
  std::string alpn = "h3";
  bool insecure = false;    // accept any certificate
  std::string pin;          // lower-case hex SHA-256 of the leaf's DER; replaces chain checks
  std::string caFile;       // PEM roots to trust instead of the system's; empty: the system's
};

// Lower-case hex SHA-256 of `data`.
std::string sha256Hex(std::span<const uint8_t> data);
// Compares the leaf's digest with the pin without an early exit on the first differing byte.
bool pinMatches(std::span<const uint8_t> leafDer, std::string_view pin);
// The certificate check of a client handshake, run inside it: with a pin, the leaf must match
// it; else, unless `insecure`, the chain must verify for `name` (an IP literal is matched
// against the certificate's addresses; empty: no name check). Empty on success, else why not.
std::string checkPeerCertificate(gnutls_session_t session, std::string_view pin, bool insecure,
                                 const std::string& name);

class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  static Result<std::unique_ptr<TlsSession>> create(const TlsOptions& options);

  // The QUIC connection the session serves; set once the connection exists.
  void attach(ngtcp2_conn* conn) { conn_ = conn; }
  gnutls_session_t native() const { return session_; }
  // Why the certificate was refused; empty when it was not.
  const std::string& verifyError() const { return verifyError_; }
  // The negotiated ALPN, empty before the handshake finished.
  std::string alpn() const;

 private:
  TlsSession() = default;
  static int verifyPeer(gnutls_session_t session);
  int verify();

  TlsOptions options_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  std::string verifyError_;
};

}  // namespace tavrel::core::quic
