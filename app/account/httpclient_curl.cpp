/*
 * Prepares a libcurl easy handle for one request and tracks which response of a redirect chain is
 * arriving. newHandle checks the address and headers, applies the shared settings and installs
 * onHeader, which updates the caller's ResponseHead line by line during the transfer. The caller
 * must keep that ResponseHead in place, and the returned Handle alive, until the transfer is over.
 */
#include "account/httpclient_curl.h"

namespace tavrel::httpcurl {

namespace {

// `prefix` must be lower case, because only `line` is folded.
bool iequalsPrefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool hasLineBreak(std::string_view s) {
  // The explicit length keeps the NUL in the set. A line break would start another header line,
  // and a NUL would cut the line short at c_str().
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

HttpError badRequest(std::string text) {
  return HttpError{HttpError::Kind::BadRequest, "地址无效：" + std::move(text)};
}

// Parses the address and accepts only http and https.
std::expected<void, HttpError> checkAddress(const std::string& url) {
  CurlPtr<CURLU> u(curl_url());
  if (!u) return std::unexpected(badRequest("out of memory"));
  // Flags of 0 make curl guess no scheme, so "example.com/x" fails here instead of being taken as
  // http.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(badRequest(curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
    return std::unexpected(badRequest("no scheme"));
  }
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return std::unexpected(badRequest("unsupported scheme \"" + s + "\""));
  }
  return {};
}

}  // namespace

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* head = static_cast<ResponseHead*>(user);
  std::string_view line(data, size * n);
  // A status line opens each response, so what the previous hop left is cleared here. For
  // "HTTP/1.1 404 Not Found" the digits after the first space build 4, 40, 404.
  if (line.starts_with("HTTP/")) {
    head->status = 0;
    head->location = false;
    head->final = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      head->status = code;
    }
  } else if (iequalsPrefix(line, "location:")) {
    head->location = true;
  } else if (line == "\r\n" || line == "\n") {
    // The blank line closes a header block. A 302 with a Location leaves `final` false and the 200
    // it leads to sets it; a 304 without one is final itself.
    const bool interim = head->status >= 100 && head->status < 200;
    const bool followed = head->status >= 300 && head->status < 400 && head->location;
    head->final = !interim && !followed;
  }
  // Any other count would make curl abort the transfer.
  return size * n;
}

std::string Handle::failure(CURLcode rc) const {
  // make_unique zeroed the buffer, so an empty first byte means curl wrote no details.
  return errbuf[0] ? std::string(errbuf.get()) : std::string(curl_easy_strerror(rc));
}

std::expected<Handle, HttpError> newHandle(const std::string& url, const Headers& headers,
                                           const std::string& caFile, ResponseHead* head, bool keepHttps) {
  if (auto ok = checkAddress(url); !ok) return std::unexpected(ok.error());

  Handle h;
  h.curl.reset(curl_easy_init());
  h.errbuf = std::make_unique<char[]>(CURL_ERROR_SIZE);
  if (!h.curl) return std::unexpected(HttpError{HttpError::Kind::Transport, "out of memory"});
  CURL* c = h.curl.get();

  // Header lines; curl adds "Accept: */*" and "Expect" unless told not to.
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(h.headers.get(), line.c_str());
    // curl_slist_append normally returns the same head it was given, so ownership is released
    // first; reset alone would free the list just extended.
    if (next) {
      (void)h.headers.release();
      h.headers.reset(next);
    }
  };
  bool accept = false;
  for (const auto& [name, value] : headers) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) ||
        name.find(':') != std::string::npos) {
      return std::unexpected(HttpError{HttpError::Kind::BadRequest, "请求头无效：" + name});
    }
    // The added colon makes this match the whole name: "Accept" counts, "Accept-Encoding" does
    // not.
    accept = accept || iequalsPrefix(name + ":", "accept:");
    // In curl's syntax "Name;" sends a header with an empty value, while "Name:" removes one.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!accept) addHeader("Accept:");
  addHeader("Expect:");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  const bool https = iequalsPrefix(url, "https://");
  // checkAddress sees only the first address; this setting governs the later hops.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, keepHttps && https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Never a proxy: an empty proxy overrides the environment, and "*" exempts every host.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) {
    // Only the given authority: the built-in folder of system certificates would otherwise
    // be trusted alongside it.
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  // Keeps curl from using signals for time-outs, which matters because requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errbuf.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, head);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers.get());
  // Moving the Handle moves only its pointers, so the addresses curl holds for the list and the
  // buffer stay valid.
  return h;
}

}  // namespace tavrel::httpcurl
