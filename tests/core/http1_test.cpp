// The HTTP/1.1 wrapper on its own: heads, bodies and the framing faults it must refuse. Every
// row runs twice, whole and one byte per feed, since the inbound and the DNS transport feed
// whatever a read brought.
#include <gtest/gtest.h>

#include "core/net/http1.h"

namespace tavrel::core {
namespace {

using http1::Parser;

// What one run of the parser left behind. status starts as success and changes only on a fault, so
// a message that merely lacks bytes shows as success with done false.
struct Outcome {
  Result<void> status;  // the first fault, if any
  bool headDone = false;
  bool done = false;
  // Bytes after this point belong to whatever follows on the connection, such as a pipelined
  // request.
  std::size_t used = 0;  // bytes that belonged to the message
  http1::Head head;
  std::string payload;
};

// Feeds `bytes` in pieces of `step` until the message is complete or refused; `eof` then
// ends the stream.
Outcome run(Parser::Type type, std::string_view bytes, std::size_t step, bool eof = false,
            std::size_t headLimit = http1::kMaxHead, bool noBody = false) {
  // One parser serves one message, so each run starts with a fresh one. expectNoBody() has to come
  // before the first feed, since the head alone cannot tell that the answer is to a HEAD request.
  Parser p(type, headLimit);
  if (noBody) p.expectNoBody();
  Outcome o;
  std::size_t pos = 0;
  // With step 1 each piece is a single byte, so the parser must take it and remember unfinished
  // lines itself. With the full size as step, a piece is all that remains.
  while (!p.done() && pos < bytes.size()) {
    // A piece holds what the previous feed left unused, as a reader's buffer would.
    const std::size_t end = std::min(bytes.size(), pos + step);
    auto used = p.feed(bytes.substr(pos, end - pos), &o.payload);
    if (!used) {
      o.status = std::unexpected(used.error());
      break;
    }
    pos += *used;
    // Offering the same piece again would change nothing, so without this break the loop would not
    // end.
    if (*used == 0) break;  // waits for more than there is
  }
  // Only the end of the stream can complete a body without a length, or turn a cut-off message
  // into a fault. A fault found earlier is kept, and a message already complete needs no finish().
  if (o.status && eof && !p.done()) o.status = p.finish();
  o.headDone = p.headDone();
  o.done = p.done();
  o.used = pos;
  o.head = p.head();
  return o;
}

// The bytes often run on past the message, and used must stop exactly at its end, however the
// bytes are cut up.
TEST(Http1, RequestHeadsKeepOrderAndFramingDecidesTheBody) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload;
    std::size_t used;  // where the next message starts
    bool keepAlive;
  };
  // Chunk sizes are hexadecimal: "10" announces the 16 bytes 0123456789abcdef, which with "abc"
  // make a payload of 19. The extension after "3" is dropped, and the trailer field is expected
  // among the headers, after those of the head.
  const std::string chunked =
      "POST http://a.test/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: t\r\n\r\n";
  const Case cases[] = {
      {"absolute form, values trimmed, order kept",
       "GET http://a.test/x?y HTTP/1.1\r\nHost: a.test\r\nX-B:  two \r\nX-A: one\r\n\r\nGET /next",
       "GET", "http://a.test/x?y", {{"Host", "a.test"}, {"X-B", "two"}, {"X-A", "one"}}, "", 70, true},
      {"connect authority", "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n\x16\x03\x01",
       "CONNECT", "[::1]:443", {{"Host", "[::1]:443"}}, "", 47, true},
      {"content-length body, pipelined next",
       "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n", "POST", "/echo",
       {{"Content-Length", "5"}}, "hello", 47, true},
      {"chunked body with extension and trailer", chunked + "NEXT", "POST", "http://a.test/up",
       {{"Transfer-Encoding", "chunked"}, {"Trailer", "t"}}, "abc0123456789abcdef", chunked.size(), true},
      {"1.0 closes unless asked", "GET / HTTP/1.0\r\n\r\n", "GET", "/", {}, "", 18, false},
      {"proxy-connection keep-alive on 1.0", "GET / HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", "GET",
       "/", {{"Proxy-Connection", "keep-alive"}}, "", 48, true},
      {"connection close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET", "/",
       {{"Connection", "close"}}, "", 37, false},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {c.bytes.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (step == 1 ? ", byte by byte" : ", whole"));
      const Outcome o = run(Parser::Type::Request, c.bytes, step);
      ASSERT_TRUE(o.status) << o.status.error().text;
      ASSERT_TRUE(o.done);
      EXPECT_EQ(o.head.method, c.method);
      EXPECT_EQ(o.head.target, c.target);
      EXPECT_EQ(o.head.headers, c.headers);
      EXPECT_EQ(o.payload, c.payload);
      EXPECT_EQ(o.used, c.used);
      EXPECT_EQ(o.head.keepAlive, c.keepAlive);
    }
  }
}

// The end of a response depends on its status and on the request as well as on its headers, so
// some rows announce a length and still have no body.
TEST(Http1, ResponseBodiesEndWhereTheirFramingSays) {
  struct Case {
    const char* name;
    std::string bytes;
    bool noBody;  // an answer to HEAD
    bool eof;     // the stream ends after the bytes
    int status;
    std::string reason;
    std::string payload;
    bool keepAlive;
  };
  // In the 304 and HEAD rows the announced nine bytes must not be waited for; the message is
  // complete at the blank line. The body that runs until the stream ends is the one case that
  // cannot keep the connection, as its end is the end of the connection.
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", false, false, 200, "OK", "hi", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n1\r\n!\r\n0\r\n\r\n", false,
       false, 200, "OK", "hi!", true},
      {"until the stream ends", "HTTP/1.1 200 OK\r\n\r\nall of it", false, true, 200, "OK", "all of it", false},
      {"204 has none", "HTTP/1.1 204 No Content\r\n\r\n", false, false, 204, "No Content", "", true},
      {"304 has none despite its length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, false,
       304, "Not Modified", "", true},
      {"HEAD's answer has none", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, false, 200, "OK", "", true},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\n", false, false, 100, "Continue", "", true},
      {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", false, false, 200, "", "", true},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {c.bytes.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (step == 1 ? ", byte by byte" : ", whole"));
      const Outcome o = run(Parser::Type::Response, c.bytes, step, c.eof, http1::kMaxHead, c.noBody);
      ASSERT_TRUE(o.status) << o.status.error().text;
      ASSERT_TRUE(o.done);
      // No row has bytes left over, so everything fed must count as part of the message.
      EXPECT_EQ(o.used, c.bytes.size());
      EXPECT_EQ(o.head.status, c.status);
      EXPECT_EQ(o.head.reason, c.reason);
      EXPECT_EQ(o.payload, c.payload);
      EXPECT_EQ(o.head.keepAlive, c.keepAlive);
    }
  }
}

// Each row must end in a reported fault. Merely waiting for more bytes does not pass, because
// run() leaves status as success in that case.
TEST(Http1, AmbiguousOrBrokenFramingIsRefused) {
  struct Case {
    const char* name;
    Parser::Type type;
    std::string bytes;
    // Set for the rows whose bytes are a valid beginning: there the fault can come only from
    // finish().
    bool eof = false;
    // Two rows lower this to 128 bytes against a head of more than 200. The unfinished one must be
    // refused without its blank line ever arriving, or a peer could make the head grow without
    // end.
    std::size_t headLimit = http1::kMaxHead;
  };
  const auto Req = Parser::Type::Request;
  const auto Resp = Parser::Type::Response;
  // Repeating Content-Length is refused even when both values agree. In the row with the long
  // chunk, the size 2 covers "ab", so "c" stands where the line end has to be.
  const Case cases[] = {
      {"duplicate content-length", Req, "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
      {"conflicting content-length", Resp, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"content-length list", Req, "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc"},
      {"content-length beside chunked", Req,
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"negative content-length", Req, "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
      {"request coding other than chunked", Req, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nx"},
      {"bad chunk size", Req, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"chunk longer than its size", Resp,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"},
      {"obs-fold", Req, "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n"},
      {"obs-fold by tab", Resp, "HTTP/1.1 200 OK\r\nX-A: one\r\n\ttwo\r\nContent-Length: 0\r\n\r\n"},
      {"space before colon", Req, "GET / HTTP/1.1\r\nHost : a.test\r\n\r\n"},
      {"whitespace before the first header", Req, "GET http://a/ HTTP/1.1\r\n bad\r\n\r\n"},
      {"bare LF line ends", Req, "GET / HTTP/1.1\nHost: a\n\n"},
      {"version 2", Req, "GET / HTTP/2\r\n\r\n"},
      {"version 0.9", Req, "GET / HTTP/0.9\r\n\r\n"},
      {"version 1.2", Resp, "HTTP/1.2 200 OK\r\n\r\n"},
      {"status not three digits", Resp, "HTTP/1.1 20 OK\r\n\r\n"},
      {"oversized head", Req, "GET / HTTP/1.1\r\nX-Long: " + std::string(200, 'a') + "\r\n\r\n", false, 128},
      {"oversized head, unfinished", Req, "GET / HTTP/1.1\r\nX-Long: " + std::string(200, 'a'), false, 128},
      {"stream ends inside a length body", Resp, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true},
      {"stream ends inside a chunk", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true},
      {"stream ends inside the head", Resp, "HTTP/1.1 200 OK\r\nContent-Le", true},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {c.bytes.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (step == 1 ? ", byte by byte" : ", whole"));
      const Outcome o = run(c.type, c.bytes, step, c.eof, c.headLimit);
      ASSERT_FALSE(o.status) << "accepted, " << (o.done ? "complete" : "incomplete");
      EXPECT_FALSE(o.status.error().text.empty());
    }
  }
}

// A parser is good for one message, whether it was refused or completed. A fault makes later feeds
// fail, while a completed parser takes zero bytes and reports no error.
TEST(Http1, AFaultStaysAndNothingIsTakenAfterTheMessage) {
  Parser bad(Parser::Type::Request);
  ASSERT_FALSE(bad.feed("GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"));
  EXPECT_FALSE(bad.feed("GET / HTTP/1.1\r\n\r\n")) << "a refused message must not be taken up again";

  Parser p(Parser::Type::Request);
  auto used = p.feed("GET / HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(used);
  // The request line is 14 bytes and the two line ends add 4, so the second request starts at
  // offset 18.
  EXPECT_EQ(*used, 18u);
  ASSERT_TRUE(p.done());
  used = p.feed("GET /2 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, 0u);
  // The second feed must leave the stored head alone too; reading /2 takes a new parser.
  EXPECT_EQ(p.head().target, "/");
}

// Parsing and formatting again must give the same bytes, including version 1.0, the header order
// and the space after the colon of an empty value.
TEST(Http1, HeadsFormatBackToTheirWireForm) {
  const std::string req = "PUT /p HTTP/1.0\r\nHost: a.test\r\nX-Empty: \r\n\r\n";
  auto h = http1::parseRequestHead(req);
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(http1::formatRequestHead(*h), req);
  const std::string resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  auto r = http1::parseResponseHead(resp);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(http1::formatResponseHead(*r), resp);
  // Without the closing blank line the head is refused as a whole instead of returning the headers
  // read so far.
  EXPECT_FALSE(http1::parseResponseHead("HTTP/1.1 200 OK\r\nX: y\r\n")) << "no end of head";
}

}  // namespace
}  // namespace tavrel::core
