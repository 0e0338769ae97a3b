// The TLS side of a QUIC client connection on GnuTLS: TLS 1.3 only, wired to ngtcp2; the
// trust, SNI, ALPN and certificate check are the shared client set-up's.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>

#include "core/net/tls_client.h"
#include "core/result.h"

namespace tavrel::core::quic {

class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // QUIC needs an ALPN: `options.alpn` may not be empty.
  static Result<std::unique_ptr<TlsSession>> create(const TlsClientOptions& options);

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

  TlsClientOptions options_;
  TlsClientCredentials cred_;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  std::string verifyError_;
};

}  // namespace tavrel::core::quic
