/*
 * Runs the HTTP/3 client protocol over a QUIC connection by joining nghttp3 to ngtcp2. Received
 * stream bytes enter through read, and nghttp3 reports what it finds through the static callbacks,
 * which fill the entry that submit made in responses_ for that stream. A response ends in finish,
 * which marks it done and calls onResponse so that a waiter can look it up with response. The
 * callbacks also return flow-control credit to ngtcp2 through quic_, a borrowed pointer that must
 * stay valid while they can run.
 */
#include "core/quic/h3.h"

#include <charconv>

namespace tavrel::core::quic {
namespace {

std::string rcText(nghttp3_rcbuf* buf) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

H3Client* h3Client(void* user) { return static_cast<H3Client*>(user); }

}  // namespace

H3Client::~H3Client() {
  if (h3_) nghttp3_conn_del(h3_);
}

Result<std::unique_ptr<H3Client>> H3Client::create(ngtcp2_conn* conn) {
  // The object lives on the heap from the start because its address goes to nghttp3 as the
  // callbacks' user pointer. On an early return the destructor frees h3_ if it was already made.
  std::unique_ptr<H3Client> c(new H3Client());
  c->quic_ = conn;
  nghttp3_callbacks cb{};
  cb.recv_header = &H3Client::onHeader;
  cb.end_headers = &H3Client::onEndHeaders;
  cb.stream_close = &H3Client::onStreamClose;
  cb.deferred_consume = &H3Client::onDeferredConsume;
  cb.recv_data = &H3Client::onData;
  cb.stop_sending = &H3Client::onStopSending;
  cb.reset_stream = &H3Client::onResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  // Letting streams block on QPACK means a header block may arrive before the table entries it
  // needs. nghttp3 then holds its bytes back, and onDeferredConsume credits them later.
  settings.qpack_blocked_streams = 100;
  if (int rv = nghttp3_conn_client_new(&c->h3_, &cb, &settings, nghttp3_mem_default(), c.get()); rv != 0)
    return fail(std::string("HTTP/3 setup: ") + nghttp3_strerror(rv));

  // HTTP/3 needs these three unidirectional streams of ours before any request can be submitted,
  // so a peer that grants fewer than three makes the set-up fail.
  int64_t ctrl = -1, enc = -1, dec = -1;
  if (ngtcp2_conn_open_uni_stream(conn, &ctrl, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0)
    return fail("HTTP/3 setup: the server allows too few streams");
  if (nghttp3_conn_bind_control_stream(c->h3_, ctrl) != 0 || nghttp3_conn_bind_qpack_streams(c->h3_, enc, dec) != 0)
    return fail("HTTP/3 setup: cannot bind the control streams");
  return c;
}

Status H3Client::submit(int64_t id, const std::vector<Header>& headers) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    // The entries only point into `headers`. With no flags set nghttp3 copies names and values
    // during the submit call, so the caller's strings need not outlive it.
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP3_NV_FLAG_NONE});
  }
  if (int rv = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), nullptr, nullptr); rv != 0)
    return fail(std::string("HTTP/3 request: ") + nghttp3_strerror(rv));
  // Only a stream with an entry here has its headers collected; a failed submit leaves none
  // behind.
  responses_[id] = {};
  return {};
}

const H3Response* H3Client::response(int64_t id) const {
  auto it = responses_.find(id);
  return it == responses_.end() ? nullptr : &it->second;
}

Result<size_t> H3Client::read(int64_t id, std::span<const uint8_t> data, bool fin) {
  // The count leaves out DATA payload and bytes held for QPACK. onData and onDeferredConsume
  // credit those, so the caller must credit just this result or the window would grow twice for
  // the same bytes.
  nghttp3_ssize n = nghttp3_conn_read_stream(h3_, id, data.data(), data.size(), fin ? 1 : 0);
  if (n < 0) return fail(std::string("HTTP/3: ") + nghttp3_strerror(static_cast<int>(n)));
  return static_cast<size_t>(n);
}

void H3Client::finish(int64_t id, std::string error) {
  auto it = responses_.find(id);
  // The first end wins: when the stream closes after complete headers, the second call returns
  // here, and a forgotten stream is ignored too.
  if (it == responses_.end() || it->second.done) return;
  it->second.done = true;
  // The error is kept only while no status was seen. If 200 was parsed and the stream then fails,
  // the response is done with status 200 and an empty error.
  if (it->second.status == 0) it->second.error = std::move(error);
  if (onResponse) onResponse();
}

int H3Client::onHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                       void* user, void*) {
  auto it = h3Client(user)->responses_.find(id);
  // Headers of a forgotten request are dropped with a success code, since a non-zero return would
  // make nghttp3 fail the whole read.
  if (it == h3Client(user)->responses_.end()) return 0;
  std::string n = rcText(name), v = rcText(value);
  if (n == ":status") {
    int status = 0;
    auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), status);
    // The whole value must be a positive number: "200" gives 200, while "20x" and "0" give -1.
    // That keeps 0 free to mean that no status has arrived.
    it->second.status = (err == std::errc() && end == v.data() + v.size() && status > 0) ? status : -1;
  } else {
    it->second.headers.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

int H3Client::onEndHeaders(nghttp3_conn*, int64_t id, int, void* user, void*) {
  h3Client(user)->finish(id, "");
  return 0;
}

int H3Client::onStreamClose(nghttp3_conn*, int64_t id, uint64_t, void* user, void*) {
  h3Client(user)->finish(id, "the server closed the request stream without an answer");
  return 0;
}

int H3Client::onDeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* user, void*) {
  ngtcp2_conn_extend_max_stream_offset(h3Client(user)->quic_, id, n);
  ngtcp2_conn_extend_max_offset(h3Client(user)->quic_, n);
  return 0;
}

int H3Client::onData(nghttp3_conn*, int64_t id, const uint8_t*, size_t n, void* user, void*) {
  // Response bodies are not used: credit them at once.
  ngtcp2_conn_extend_max_stream_offset(h3Client(user)->quic_, id, n);
  ngtcp2_conn_extend_max_offset(h3Client(user)->quic_, n);
  return 0;
}

int H3Client::onStopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  ngtcp2_conn_shutdown_stream_write(h3Client(user)->quic_, 0, id, code);
  return 0;
}

int H3Client::onResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  ngtcp2_conn_shutdown_stream_write(h3Client(user)->quic_, 0, id, code);
  h3Client(user)->finish(id, "the server reset the request stream");
  return 0;
}

}  // namespace tavrel::core::quic
