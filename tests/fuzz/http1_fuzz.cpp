// Any bytes as an HTTP/1 request and as a response, whole and in two pieces, and as the
// targets the proxy splits itself. A head that reads must read the same once written back
// out, and feeding it in pieces must not change what is accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/net/http1.h"

namespace {

using namespace tavrel::core;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  bool ok = false;
  bool headDone = false;
  bool done = false;
  std::string payload;
  http1::Head head;
};

// Feeds `in` in pieces cut at `cut`, as a reader that got it in two reads would.
Outcome run(http1::Parser::Type type, std::string_view in, std::size_t cut) {
  Outcome o;
  http1::Parser p(type);
  std::size_t at = 0;
  for (std::size_t end : {cut, in.size()}) {
    while (at < end && !p.done()) {
      auto used = p.feed(in.substr(at, end - at), &o.payload);
      if (!used) return o;
      require(*used <= end - at);
      if (*used == 0) break;
      at += *used;
    }
  }
  o.ok = true;
  o.headDone = p.headDone();
  o.done = p.done();
  if (o.headDone) o.head = p.head();
  return o;
}

void checkType(http1::Parser::Type type, std::string_view in) {
  const std::size_t cut = in.empty() ? 0 : static_cast<uint8_t>(in[0]) % in.size();
  const Outcome whole = run(type, in, in.size());
  const Outcome split = run(type, in, cut);
  require(whole.ok == split.ok);
  if (!whole.ok) return;
  require(whole.headDone == split.headDone && whole.done == split.done);
  require(whole.payload == split.payload);
  if (!whole.headDone) return;
  // Written back out, the head reads again with the same parts (unless writing it out,
  // "k:v" as "k: v", took it over the limit).
  const std::string again = type == http1::Parser::Type::Request ? http1::formatRequestHead(whole.head)
                                                                 : http1::formatResponseHead(whole.head);
  if (again.size() > http1::kMaxHead) return;
  auto reread = type == http1::Parser::Type::Request ? http1::parseRequestHead(again) : http1::parseResponseHead(again);
  require(reread.has_value());
  require(reread->headers == whole.head.headers);
  require(reread->method == whole.head.method && reread->target == whole.head.target);
  require(reread->status == whole.head.status && reread->minor == whole.head.minor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkType(http1::Parser::Type::Request, in);
  checkType(http1::Parser::Type::Response, in);
  if (auto d = http1::parseAuthority(in, 80)) require(!d->host.empty() && d->port != 0);
  if (auto t = http1::parseAbsoluteTarget(in)) require(!t->second.empty() && t->second.front() == '/');
  return 0;
}
