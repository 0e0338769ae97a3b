/*
 * Runs a GnuTLS client session on top of another Stream without letting GnuTLS block. Its
 * transport callbacks touch only two memory buffers: push() appends ciphertext to out_, and pull()
 * takes it from in_. The coroutines do the real waiting: flush() sends out_ through the inner
 * stream and fillIn() reads more into in_. The handshake and read() therefore repeat a GnuTLS
 * call, each time it reports EAGAIN, after moving bytes.
 */
#include "core/net/tls_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/net/errors.h"

namespace tavrel::core {

// The session goes first, in the body, because it still refers to cred_, which is destroyed with
// the members afterwards.
TlsStream::~TlsStream() {
  if (session_) gnutls_deinit(session_);
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> TlsStream::connect(std::unique_ptr<Stream> inner,
                                                                       TlsClientOptions options) {
  std::unique_ptr<TlsStream> s(new TlsStream());
  s->options_ = std::move(options);
  s->inner_ = std::move(inner);
  auto cred = TlsClientCredentials::create(s->options_, &TlsStream::verifyPeer);
  if (!cred) co_return std::unexpected(cred.error());
  s->cred_ = std::move(*cred);
  int rv = gnutls_init(&s->session_, GNUTLS_CLIENT);
  if (rv < 0) co_return fail("TLS session: " + std::string(gnutls_strerror(rv)));
  // The callbacks get back to the stream through this raw pointer. It stays valid because the
  // object lives on the heap, and moving the unique_ptr does not move the object.
  gnutls_session_set_ptr(s->session_, s.get());
  rv = gnutls_set_default_priority(s->session_);
  if (rv < 0) co_return fail("TLS priorities: " + std::string(gnutls_strerror(rv)));
  auto configured = configureClientSession(s->session_, s->cred_, s->options_, false);
  if (!configured) co_return std::unexpected(configured.error());
  gnutls_transport_set_ptr(s->session_, s.get());
  gnutls_transport_set_push_function(s->session_, &TlsStream::push);
  gnutls_transport_set_pull_function(s->session_, &TlsStream::pull);

  for (;;) {
    rv = gnutls_handshake(s->session_);
    std::error_code ec;
    // Flushed before the result is looked at, so that an alert written by a failing handshake
    // still reaches the server.
    co_await s->flush(ec);
    if (rv == 0 && ec) co_return std::unexpected(osError("tls handshake", ec));
    if (rv == 0) break;
    // Tested before the general error, as GnuTLS would only report that the certificate failed,
    // not why.
    if (!s->verifyError_.empty()) co_return fail("tls handshake: " + s->verifyError_);
    if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED) co_return fail("tls handshake: " + std::string(gnutls_strerror(rv)));
    if (ec) co_return std::unexpected(osError("tls handshake", ec));
    co_await s->fillIn(ec);
    if (ec == asio::error::eof) {
      s->innerEof_ = true;  // GnuTLS reports the truncated handshake next round
    } else if (ec) {
      co_return std::unexpected(osError("tls handshake", ec));
    }
  }
  co_return s;
}

ssize_t TlsStream::push(gnutls_transport_ptr_t self, const void* data, size_t len) {
  auto* s = static_cast<TlsStream*>(self);
  s->out_.append(static_cast<const char*>(data), len);
  return static_cast<ssize_t>(len);
}

// Returning 0 tells GnuTLS the transport has ended, while -1 with EAGAIN means nothing has arrived
// yet. Buffered bytes are handed over first, even after the inner stream has ended.
ssize_t TlsStream::pull(gnutls_transport_ptr_t self, void* data, size_t len) {
  auto* s = static_cast<TlsStream*>(self);
  if (s->in_.empty()) {
    if (s->innerEof_) return 0;
    gnutls_transport_set_errno(s->session_, EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(len, s->in_.size());
  std::memcpy(data, s->in_.data(), n);
  s->in_.erase(0, n);
  return static_cast<ssize_t>(n);
}

int TlsStream::verifyPeer(gnutls_session_t session) {
  return static_cast<TlsStream*>(gnutls_session_get_ptr(session))->verify();
}

// Runs inside the handshake; non-zero aborts it with a certificate alert.
int TlsStream::verify() {
  verifyError_ = checkPeerCertificate(session_, options_);
  return verifyError_.empty() ? 0 : -1;
}

asio::awaitable<void> TlsStream::flush(std::error_code& ec) {
  flushing_ = true;
  while (!out_.empty() && !ec) {
    // The text is moved out because the write suspends, and push() may append to out_ meanwhile.
    // The loop then sends whatever was added.
    std::string chunk = std::move(out_);
    out_.clear();
    co_await inner_->write(asio::buffer(chunk), ec);
  }
  flushing_ = false;
}

asio::awaitable<void> TlsStream::fillIn(std::error_code& ec) {
  std::string buf(16 * 1024, '\0');
  const std::size_t n = co_await inner_->read(asio::buffer(buf), ec);
  in_.append(buf.data(), n);
}

asio::awaitable<std::size_t> TlsStream::read(asio::mutable_buffer buf, std::error_code& ec) {
  for (;;) {
    if (closed_) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    // Asked before reading the inner stream, since GnuTLS or in_ may already hold data that no
    // further network read would announce.
    const ssize_t n = gnutls_record_recv(session_, buf.data(), buf.size());
    // Post-handshake messages (key updates) may need an answer.
    if (!out_.empty() && !flushing_) {
      std::error_code ignored;
      co_await flush(ignored);
    }
    if (n > 0) co_return static_cast<std::size_t>(n);
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) {
      ec = std::make_error_code(std::errc::protocol_error);
      co_return 0;
    }
    co_await fillIn(ec);
    if (ec == asio::error::eof) {
      // Not returned at once: the next round lets GnuTLS use up what is left in in_ before pull()
      // reports the end.
      innerEof_ = true;
      ec = {};
    } else if (ec) {
      co_return 0;
    }
  }
}

asio::awaitable<std::size_t> TlsStream::write(asio::const_buffer buf, std::error_code& ec) {
  if (closed_) {
    ec = asio::error::operation_aborted;
    co_return 0;
  }
  const auto* data = static_cast<const char*>(buf.data());
  std::size_t done = 0;
  while (done < buf.size()) {
    // One call takes at most one record. With a limit of 16384 bytes, 40000 bytes go in as 16384,
    // 16384 and 7232.
    const ssize_t n = gnutls_record_send(session_, data + done, buf.size() - done);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) {
      ec = std::make_error_code(std::errc::protocol_error);
      co_return done;
    }
    done += static_cast<std::size_t>(n);
  }
  co_await flush(ec);
  // After a failed flush, done counts bytes encrypted, not delivered, so 0 is reported.
  co_return ec ? 0 : done;
}

// Without a close_notify: the alert could not be sent from here without waiting.
void TlsStream::shutdownWrite() { inner_->shutdownWrite(); }

void TlsStream::close() {
  // Set before the inner stream closes, so later reads and writes stop without entering the
  // session.
  closed_ = true;
  inner_->close();
}

}  // namespace tavrel::core
