// Downloads run on a multi handle, so a stop request can wake the wait for the network at
// once instead of being noticed at curl's next progress call, up to a second later.
#include <algorithm>
#include <exception>
#include <memory>

#include "account/httpclient.h"
#include "account/httpclient_curl.h"

namespace tavrel {

namespace {

// CURLM and CURL are the same type to C++, so the multi handle has a deleter of its own.
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct Transfer {
  const HttpDownload* d = nullptr;
  CURL* curl = nullptr;
  httpcurl::ResponseHead head;
  uint64_t bytes = 0;
  std::optional<uint64_t> total;
  bool notOk = false;     // a final answer other than 2xx: its body is not wanted
  bool cancelled = false;
  bool tooLarge = false;
  std::optional<std::string> sinkError;
};

size_t takeBody(Transfer& t, std::string_view piece) {
  if (t.d->cancel.stop_requested()) {
    t.cancelled = true;
    return 0;
  }
  if (t.head.status < 200 || t.head.status > 299) {
    t.notOk = true;
    return 0;
  }
  if (t.bytes == 0) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      t.total = static_cast<uint64_t>(length);
    }
  }
  if (piece.size() > t.d->maxBody - t.bytes) {
    t.tooLarge = true;
    return 0;
  }
  if (auto ok = t.d->sink(piece); !ok) {
    t.sinkError = std::move(ok.error());
    return 0;
  }
  t.bytes += piece.size();
  if (t.d->progress) t.d->progress(t.bytes, t.total);
  return piece.size();
}

// The caller's sink and progress run inside curl's C callback: nothing may leave it by
// exception, so a throw becomes the sink's failure.
size_t onDownloadBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return takeBody(*t, std::string_view(data, size * n));
  } catch (const std::exception& e) {
    t->sinkError = e.what();
  } catch (...) {
    t->sinkError = "unknown failure";
  }
  return 0;
}

// Removes the easy handle from the multi handle before either is freed.
struct Attached {
  CURLM* multi;
  CURL* easy;
  ~Attached() { curl_multi_remove_handle(multi, easy); }
};

}  // namespace

HttpDownloadResult httpClient::download(const HttpDownload& d) const {
  if (!d.sink) return std::unexpected(HttpError{HttpError::Kind::BadRequest, "下载没有去处"});
  Transfer t;
  t.d = &d;
  auto handle = httpcurl::newHandle(d.url, d.headers, caFile_, &t.head, keepHttps_);
  if (!handle) return std::unexpected(handle.error());
  CURL* c = handle->curl.get();
  t.curl = c;

  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  if (d.maxBody <= static_cast<uint64_t>(INT64_MAX)) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(d.maxBody));
  }
  // No bound on the whole exchange: a large file on a slow line is fine while it moves.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(d.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(1, d.stallTimeout.count())));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onDownloadBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) {
    return std::unexpected(HttpError{HttpError::Kind::Transport, "out of memory"});
  }
  Attached attached{multi.get(), c};
  std::stop_callback wake(d.cancel, [m = multi.get()] { curl_multi_wakeup(m); });

  CURLcode rc = CURLE_OK;
  for (int running = 1; running > 0 && !t.cancelled;) {
    if (d.cancel.stop_requested()) {
      t.cancelled = true;
      break;
    }
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return std::unexpected(HttpError{HttpError::Kind::Transport, curl_multi_strerror(mc)});
    }
    if (running > 0) {
      // curl shortens the wait to its own next deadline (connect, stall check).
      if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        return std::unexpected(HttpError{HttpError::Kind::Transport, curl_multi_strerror(mc)});
      }
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
  }

  if (t.cancelled) return std::unexpected(HttpError{HttpError::Kind::Cancelled, "下载已取消"});
  if (t.sinkError) {
    return std::unexpected(HttpError{HttpError::Kind::Sink, std::move(*t.sinkError)});
  }
  const bool ok = t.head.status >= 200 && t.head.status <= 299;
  if (t.notOk || (t.head.final && !ok)) return HttpDownloaded{t.head.status, 0};
  if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(
        HttpError{HttpError::Kind::TooLarge, "下载内容超过上限", t.head.status});
  }
  if (rc != CURLE_OK) {
    return std::unexpected(HttpError{HttpError::Kind::Transport, handle->failure(rc)});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpDownloaded{static_cast<int>(status ? status : t.head.status), t.bytes};
}

}  // namespace tavrel
