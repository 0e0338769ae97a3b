#include "account/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace tavrel {

namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

bool iequalsPrefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// What arrived of the answer. Headers of every response pass through (redirects
// included), so `final` tells whether the response the body belongs to is complete.
struct Exchange {
  std::string body;
  size_t maxBody = 0;
  bool tooLarge = false;
  int status = 0;
  bool location = false;
  bool final = false;
};

// The announced length is checked by curl before the body comes; this catches bodies of
// unknown length and compressed ones, which are counted as they are decoded.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (size * n > ex->maxBody - ex->body.size()) {
    ex->tooLarge = true;
    return 0;  // anything but size * n stops the transfer
  }
  ex->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    ex->status = 0;
    ex->location = false;
    ex->final = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      ex->status = code;
    }
  } else if (iequalsPrefix(line, "location:")) {
    ex->location = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool interim = ex->status >= 100 && ex->status < 200;
    const bool followed = ex->status >= 300 && ex->status < 400 && ex->location;
    ex->final = !interim && !followed;
  }
  return size * n;
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// "1 MB", "64 KB" or "100 字节": how a limit reads in an error.
std::string sizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
  return std::to_string(bytes) + " 字节";
}

HttpError badRequest(std::string text) {
  return HttpError{HttpError::Kind::BadRequest, "地址无效：" + std::move(text)};
}

// Parses the address and accepts only http and https.
std::expected<void, HttpError> checkAddress(const std::string& url) {
  CurlPtr<CURLU> u(curl_url());
  if (!u) return std::unexpected(badRequest("out of memory"));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(badRequest(curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
    return std::unexpected(badRequest("no scheme"));
  }
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return std::unexpected(badRequest("unsupported scheme \"" + s + "\""));
  return {};
}

}  // namespace

httpClient::httpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const httpClient& httpClient::shared() {
  static const httpClient client;
  return client;
}

HttpResult httpClient::send(const HttpRequest& req) const {
  if (auto ok = checkAddress(req.url); !ok) return std::unexpected(ok.error());

  CurlPtr<CURL> h(curl_easy_init());
  if (!h) return std::unexpected(HttpError{HttpError::Kind::Transport, "out of memory"});
  CURL* c = h.get();

  // Header lines; curl adds "Accept: */*" and "Expect" unless told not to.
  CurlPtr<curl_slist> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  bool accept = false;
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) ||
        name.find(':') != std::string::npos) {
      return std::unexpected(HttpError{HttpError::Kind::BadRequest, "请求头无效：" + name});
    }
    accept = accept || iequalsPrefix(name + ":", "accept:");
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!accept) addHeader("Accept:");
  addHeader("Expect:");

  Exchange ex;
  ex.maxBody = req.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Never a proxy: an empty proxy overrides the environment, and "*" exempts every host.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<size_t>(req.maxBody, INT64_MAX)));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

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
  if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(
        HttpError{HttpError::Kind::TooLarge, "响应内容超过 " + sizeText(req.maxBody), ex.status});
  }
  if (rc != CURLE_OK && !ex.final) {
    return std::unexpected(
        HttpError{HttpError::Kind::Transport, errbuf[0] ? errbuf : curl_easy_strerror(rc)});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status ? status : ex.status), std::move(ex.body)};
}

}  // namespace tavrel
