// The client side of TLS on GnuTLS as the QUIC handshake and the TLS stream share it: one
// options type, the trust it implies, the server name and ALPN on a session, and the check
// of the server's certificate run inside the handshake.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavrel::core {

struct TlsClientOptions {
  std::string serverName;  // sent as SNI unless an IP literal; what the certificate must name
  std::string alpn;        // the one protocol offered; empty: none
  bool insecure = false;   // accept any certificate
  std::string pin;         // lower-case hex SHA-256 of the leaf's DER; replaces chain checks
  std::string caFile;      // PEM roots to trust instead of the system's; empty: the system's
};

// Lower-case hex SHA-256 of `data`.
std::string sha256Hex(std::span<const uint8_t> data);
// Compares the leaf's digest with the pin without an early exit on the first differing byte.
bool pinMatches(std::span<const uint8_t> leafDer, std::string_view pin);

// The certificate check of a client handshake, run inside it: with a pin, the leaf must match
// it (even when insecure); else, unless insecure, the chain must verify for the server name
// (an IP literal is matched against the certificate's addresses; empty: no name check).
// Empty on success, else why not.
std::string checkPeerCertificate(gnutls_session_t session, const TlsClientOptions& o);

// Certificate credentials for a client with `o`: the roots are loaded only when the chain is
// checked, and finding none is an error. `verify` runs inside every handshake using them; it
// finds its connection through the session's pointer and calls checkPeerCertificate.
class TlsClientCredentials {
 public:
  TlsClientCredentials() = default;
  ~TlsClientCredentials();
  TlsClientCredentials(TlsClientCredentials&& other) noexcept;
  TlsClientCredentials& operator=(TlsClientCredentials&& other) noexcept;

  static Result<TlsClientCredentials> create(const TlsClientOptions& o, gnutls_certificate_verify_function* verify);
  gnutls_certificate_credentials_t native() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// Puts `cred` on `session`, with the server name as SNI (unless an IP literal) and the ALPN
// offer; with `alpnMandatory` the handshake fails unless the server picks it.
Status configureClientSession(gnutls_session_t session, const TlsClientCredentials& cred,
                              const TlsClientOptions& o, bool alpnMandatory);

}  // namespace tavrel::core
