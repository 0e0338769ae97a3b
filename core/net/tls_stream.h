// TLS client over any Stream (a TCP socket, a stream through an outbound) on GnuTLS, with
// the shared client set-up (trust, SNI, ALPN, certificate check) of core/net/tls_client.h.
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/net/tls_client.h"
#include "core/result.h"
#include "core/stream.h"

namespace tavrel::core {

class TlsStream final : public Stream {
 public:
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the handshake over `inner`. The caller bounds the time (closing the stream fails it).
  static asio::awaitable<Result<std::unique_ptr<TlsStream>>> connect(std::unique_ptr<Stream> inner,
                                                                     TlsClientOptions options);

  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, std::error_code& ec) override;
  asio::awaitable<std::size_t> write(asio::const_buffer buf, std::error_code& ec) override;
  void shutdownWrite() override;
  void close() override;

 private:
  TlsStream() = default;
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t len);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t len);
  static int verifyPeer(gnutls_session_t session);
  int verify();
  asio::awaitable<void> flush(std::error_code& ec);
  asio::awaitable<void> fillIn(std::error_code& ec);

  TlsClientOptions options_;
  std::unique_ptr<Stream> inner_;
  TlsClientCredentials cred_;
  gnutls_session_t session_ = nullptr;
  std::string in_;        // ciphertext read, not yet taken by GnuTLS
  std::string out_;       // ciphertext GnuTLS wrote, not yet sent
  bool innerEof_ = false;
  bool flushing_ = false;
  bool closed_ = false;
  std::string verifyError_;
};

}  // namespace tavrel::core
