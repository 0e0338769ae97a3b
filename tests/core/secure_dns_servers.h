// A DNS server behind TLS on 127.0.0.1 for the tls and https transports: length-prefixed
// messages, or HTTP/1.1 POSTs of DNS messages. Answers A queries from a table (other names:
// NXDOMAIN). Blocking GnuTLS on plain sockets, a thread per connection, so it shares no code
// with the client under test.
#pragma once

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <stdexcept>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dns/message.h"
#include "support/test_pki.h"

namespace tavrel::core::testing {

// Chosen per server and copied in at construction. It stands outside SecureDnsServer because the
// constructor's `{}` default argument needs these member initializers, and those of a nested class
// are not usable until the enclosing class is complete.
struct SecureDnsBehaviour {
  bool chunked = false;        // Http: chunked bodies instead of Content-Length
  bool closeAfterOne = false;  // end each connection after one answer, without saying so
};

// One acceptor thread hands each connection to a worker thread, which handshakes and then loops
// over the handler for the server's mode. Bytes read beyond one request stay in that worker's
// buffer for the next. Threads end only through the sockets: the destructor shuts them down to
// wake whatever blocks on them, then joins.
class SecureDnsServer {
 public:
  enum class Mode {
    Framed,  // DNS over TLS
    Http,    // DNS over HTTPS
    Silent,  // completes the handshake, reads, never answers
  };
  using Behaviour = SecureDnsBehaviour;

  // The table's values must be literal IP addresses: answer() parses them with make_address, which
  // throws on anything else, and an exception leaving a worker thread ends the process.
  SecureDnsServer(Mode mode, const test::TestPki& pki, std::map<std::string, std::string> table,
                  Behaviour behaviour = {})
      : mode_(mode), behaviour_(behaviour), table_(std::move(table)) {
    gnutls_certificate_allocate_credentials(&cred_);
    if (gnutls_certificate_set_x509_key_file(cred_, pki.certFile.c_str(), pki.keyFile.c_str(),
                                             GNUTLS_X509_FMT_PEM) < 0) {
      throw std::runtime_error("test server: cannot load its certificate");
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still zero here, so the kernel picks a free one and getsockname writes it back
    // into `a`. Several servers can thus run side by side.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("test server: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    // Started last, because the threads use the credentials, the listening socket and the table
    // without waiting for them.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~SecureDnsServer() {
    // Set before the shutdown below, which makes the blocked accept4 return, so the acceptor finds
    // it set when it wakes.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once the acceptor is gone, fds_ and workers_ can no longer grow, so the loops below reach
    // every connection.
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined with mu_ released: a worker still inside http() may need the lock to record its
    // request, and holding it here would deadlock.
    for (auto& t : workers_) t.join();
    // Closed only after the workers have ended; a number freed earlier could be reused while a
    // worker still reads from it.
    for (int fd : fds_) ::close(fd);
    ::close(listenFd_);
    gnutls_certificate_free_credentials(cred_);
  }

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int answered() const { return answered_; }
  // Request lines and content types of the HTTP requests seen.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // An accept error ends the loop. A connection that slips in while the server stops is closed
      // here, since it never reaches fds_ for the destructor to find.
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      // Held over both insertions, so a descriptor and its worker are recorded together.
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Runs on the connection's own thread from handshake to shutdown. A failed handshake skips the
  // loop and is not counted.
  void serve(int fd) {
    gnutls_session_t s = nullptr;
    gnutls_init(&s, GNUTLS_SERVER);
    gnutls_set_default_priority(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_transport_set_int(s, fd);
    int rv = 0;
    // Errors that GnuTLS calls non-fatal, such as an interruption or a warning alert, leave the
    // handshake resumable.
    do {
      rv = gnutls_handshake(s);
    } while (rv < 0 && !gnutls_error_is_fatal(rv));
    if (rv == 0) {
      ++connections_;
      std::string in;  // read, not yet handled
      // Each handler returns true while the connection can carry another request. `in` outlives
      // the calls, so a request that arrived together with the previous one is not lost.
      while (mode_ == Mode::Framed ? framed(s, in) : mode_ == Mode::Http ? http(s, in) : silent(s)) {
        if (behaviour_.closeAfterOne) break;
      }
    }
    // No gnutls_bye comes first, so the client gets no TLS closure alert and sees only the TCP
    // connection end.
    gnutls_deinit(s);
    ::shutdown(fd, SHUT_RDWR);  // closed by the destructor, which may still shut it down
  }

  // Appends at least one more byte to `in`.
  static bool more(gnutls_session_t s, std::string& in) {
    char buf[4096];
    ssize_t n = 0;
    do {
      n = gnutls_record_recv(s, buf, sizeof buf);
    } while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
    // Zero is the peer's orderly close and a negative value an error; either way there is nothing
    // further to read.
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  static bool send(gnutls_session_t s, const std::string& out) {
    // A short write counts as failure and ends the connection; the rest is not retried.
    return gnutls_record_send(s, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  }

  // Looks up the first question only. A query that does not parse, or has no question, yields an
  // empty string, which the callers still send as a zero-length answer.
  std::string answer(std::string_view query) const {
    auto q = dns::parseMessage(query);
    if (!q || q->questions.empty()) return {};
    auto it = table_.find(q->questions[0].name);
    if (it == table_.end()) return dns::buildResponse(*q, dns::kRcodeNxDomain, {}, 0);
    return dns::buildResponse(*q, dns::kRcodeNoError, {asio::ip::make_address(it->second)}, 60);
  }

  bool framed(gnutls_session_t s, std::string& in) {
    // The prefix is big-endian: bytes 0x01 0x2c mean 300, so reading goes on until 302 bytes are
    // there. The casts matter where char is signed, as a byte of 0x80 or more would otherwise turn
    // negative.
    while (in.size() < 2 || in.size() < 2u + ((static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]))) {
      if (!more(s, in)) return false;
    }
    const std::size_t len = (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
    // The view points into `in`, so the answer has to be built before the erase below.
    const std::string resp = answer(std::string_view(in).substr(2, len));
    in.erase(0, 2 + len);
    std::string out{static_cast<char>(resp.size() >> 8), static_cast<char>(resp.size() & 0xff)};
    ++answered_;  // before sending: the client may look as soon as it has the answer
    return send(s, out + resp);
  }

  bool http(gnutls_session_t s, std::string& in) {
    std::size_t end = 0;
    // The head may arrive over several reads; the whole buffer is searched again after each one.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!more(s, in)) return false;
    }
    // Keeps the blank line, so each find of a line end in the loop below succeeds; the last line
    // it yields is empty and brings pos to head.size().
    const std::string head = in.substr(0, end + 4);
    in.erase(0, end + 4);
    std::string type;
    std::size_t length = 0;
    for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
      const std::size_t eol = head.find("\r\n", pos);
      const std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      // Matched exactly, capitals and single space included; 16 is the length of that prefix.
      // Without such a header length stays 0 and the body is taken as empty.
      if (line.starts_with("Content-Length: ")) std::from_chars(line.data() + 16, line.data() + line.size(), length);
      if (line.starts_with("Content-Type: ")) type = line.substr(14);
    }
    while (in.size() < length) {
      if (!more(s, in)) return false;
    }
    const std::string resp = answer(std::string_view(in).substr(0, length));
    in.erase(0, length);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n")) + " " + type);
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n";
    if (behaviour_.chunked) {
      // Two chunks, so the client has to join them. A 45-byte answer goes out as 22 and 23 bytes
      // with sizes "16" and "17" in hexadecimal, then the closing zero chunk.
      const std::size_t half = resp.size() / 2;
      auto hex = [](std::size_t n) {
        char buf[32];
        // to_chars writes no terminator, so the string is built from the range it filled.
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, n, 16).ptr);
      };
      out += "Transfer-Encoding: chunked\r\n\r\n" + hex(half) + "\r\n" + resp.substr(0, half) + "\r\n" +
             hex(resp.size() - half) + "\r\n" + resp.substr(half) + "\r\n0\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(resp.size()) + "\r\n\r\n" + resp;
    }
    ++answered_;
    return send(s, out);
  }

  // Returns only when the peer leaves or the destructor shuts the socket down, and then false, so
  // serve() ends the connection.
  bool silent(gnutls_session_t s) {
    std::string ignored;
    while (more(s, ignored)) {
    }
    return false;
  }

  // This, behaviour_ and table_ do not change once the constructor has run, so workers read them
  // without the lock.
  Mode mode_;
  Behaviour behaviour_;
  std::map<std::string, std::string> table_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Atomic because tests read the counters while workers raise them.
  std::atomic<int> connections_{0};
  std::atomic<int> answered_{0};
  std::thread acceptor_;
  // Guards fds_, workers_ and requests_; mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  // Descriptors of finished connections stay here, still open, until the destructor.
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

}  // namespace tavrel::core::testing
