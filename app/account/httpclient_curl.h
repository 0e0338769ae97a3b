// What the client's two ways of reading an answer share: the libcurl handle set up the one
// safe way (no proxy, http and https only, verified TLS), request headers, and following
// which response of a redirect chain the body belongs to.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/httpclient.h"

namespace tavrel::httpcurl {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers of every response pass through (redirects included), so `final` tells whether
// the response the body belongs to is complete.
struct ResponseHead {
  int status = 0;
  bool location = false;
  bool final = false;
};

// A CURLOPT_HEADERFUNCTION whose user pointer is a ResponseHead.
size_t onHeader(char* data, size_t size, size_t n, void* user);

// A handle with the address, the headers and every setting both ways share. The header
// list and the error buffer must outlive the transfer, so they come with it.
struct Handle {
  CurlPtr<CURL> curl;
  CurlPtr<curl_slist> headers;
  std::unique_ptr<char[]> errbuf;

  // curl's own words for a failed transfer.
  std::string failure(CURLcode rc) const;
};

// `keepHttps`: when `url` is https, redirects are followed only to https.
std::expected<Handle, HttpError> newHandle(const std::string& url, const Headers& headers,
                                           const std::string& caFile, ResponseHead* head, bool keepHttps);

}  // namespace tavrel::httpcurl
