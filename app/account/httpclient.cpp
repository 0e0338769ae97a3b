#include "account/httpclient.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "account/httpclient_curl.h"

namespace tavrel {

namespace {

using httpcurl::ResponseHead;

struct Exchange {
  ResponseHead head;
  std::string body;
  size_t keep = 0;       // the most body taken
  bool capped = false;   // reaching `keep` ends reading with success, not TooLarge
  bool tooLarge = false;
};

// The announced length is checked by curl before the body comes; this catches bodies of
// unknown length and compressed ones, which are counted as they are decoded.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t room = ex->keep - ex->body.size();
  if (ex->capped && size * n >= room) {
    // Stop as soon as enough is in hand: a server that then says nothing costs no time.
    ex->body.append(data, room);
    return 0;  // anything but size * n stops the transfer
  }
  if (size * n > room) {
    ex->tooLarge = true;
    return 0;
  }
  ex->body.append(data, size * n);
  return size * n;
}

// curl calls this about once a second even while nothing arrives, so a stop request is
// seen while connecting or waiting for an answer as well.
int sendCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// "1 MB", "64 KB" or "100 字节": how a limit reads in an error.
std::string sizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
  return std::to_string(bytes) + " 字节";
}

}  // namespace

httpClient::httpClient(std::chrono::milliseconds timeout, std::string caFile, bool keepHttps,
                       std::stop_token cancel)
    : timeout_(timeout), caFile_(std::move(caFile)), keepHttps_(keepHttps), cancel_(std::move(cancel)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const httpClient& httpClient::shared() {
  static const httpClient client;
  return client;
}

HttpResult httpClient::send(const HttpRequest& req) const {
  if (cancel_.stop_requested()) return std::unexpected(HttpError{HttpError::Kind::Cancelled, "请求已取消"});
  Exchange ex;
  auto handle = httpcurl::newHandle(req.url, req.headers, caFile_, &ex.head, keepHttps_);
  if (!handle) return std::unexpected(handle.error());
  CURL* c = handle->curl.get();

  ex.capped = req.readAtMost && *req.readAtMost <= req.maxBody;
  ex.keep = ex.capped ? *req.readAtMost : req.maxBody;
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // An announced length says nothing about a read that stops early.
  if (!ex.capped) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<size_t>(req.maxBody, INT64_MAX)));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (cancel_.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, sendCancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cancel_);
  }

  if (req.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, req.body->c_str());
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && cancel_.stop_requested()) {
    return std::unexpected(HttpError{HttpError::Kind::Cancelled, "请求已取消"});
  }
  if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(HttpError{HttpError::Kind::TooLarge,
                                     "响应内容超过 " + sizeText(req.maxBody), ex.head.status});
  }
  if (rc != CURLE_OK && !ex.head.final) {
    return std::unexpected(HttpError{HttpError::Kind::Transport, handle->failure(rc)});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status ? status : ex.head.status), std::move(ex.body)};
}

}  // namespace tavrel
