// The HTTP/3 side of a client connection on nghttp3: control and QPACK streams for the life
// of the connection, and requests without a body whose response headers we collect.
#pragma once

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tavrel::core::quic {

using Header = std::pair<std::string, std::string>;

struct H3Response {
  int status = 0;              // 0 until the headers arrived
  std::vector<Header> headers;  // regular headers, names in lower case
  bool done = false;           // headers complete, or the stream failed
  std::string error;           // set when the stream failed before the headers
};

class H3Client {
 public:
  ~H3Client();
  H3Client(const H3Client&) = delete;
  H3Client& operator=(const H3Client&) = delete;

  // Opens and binds our control and QPACK streams on `conn`.
  static Result<std::unique_ptr<H3Client>> create(ngtcp2_conn* conn);

  nghttp3_conn* native() const { return h3_; }
  // Sends a request with no body on the bidirectional stream `id` (already opened).
  Status submit(int64_t id, const std::vector<Header>& headers);
  const H3Response* response(int64_t id) const;
  void forget(int64_t id) { responses_.erase(id); }
  // Called whenever a response changed.
  std::function<void()> onResponse;

  // Feeds received stream data; returns the bytes to credit to flow control at once.
  Result<size_t> read(int64_t id, std::span<const uint8_t> data, bool fin);

 private:
  H3Client() = default;
  void finish(int64_t id, std::string error);

  static int onHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                      uint8_t, void* user, void*);
  static int onEndHeaders(nghttp3_conn*, int64_t id, int, void* user, void*);
  static int onStreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*);
  static int onDeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* user, void*);
  static int onData(nghttp3_conn*, int64_t id, const uint8_t*, size_t n, void* user, void*);
  static int onStopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*);
  static int onResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*);

  ngtcp2_conn* quic_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  std::map<int64_t, H3Response> responses_;
};

}  // namespace tavrel::core::quic
