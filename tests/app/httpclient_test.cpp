/*
 * Checks the HTTP client against servers run on the loopback address: which certificates it
 * accepts, how downloads deliver, fail and stop, and how the size limits cut or refuse an answer.
 * Most tests walk a table of cases, run the client call on a second thread through within(), and
 * compare the returned value or error kind with the row. Route handlers can block on the server's
 * gate, which stands for a stalled peer; it has to be opened for such a handler to finish. The
 * cancel tests start their own thread instead, wait for proof that the exchange has begun, and
 * only then request the stop.
 */
#include "account/httpclient.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "account_fixture.h"
#include "support/local_web_server.h"
#include "support/test_pki.h"

using namespace tavrel;
using tavrel::testing::Gate;
using tavrel::testing::LocalWebServer;

namespace {

// Far beyond anything the calls below should take, so a loaded machine never trips it.
constexpr auto kBound = std::chrono::seconds(60);

// Runs `fn` on another thread and gives up after kBound; the gate then frees the server's
// stalled handlers, so the thread ends before the result is dropped.
template <class F>
auto within(Gate& gate, F fn) -> std::optional<decltype(fn())> {
  // The destructor of a future from std::async blocks until its thread ends. So lambdas passed
  // here may capture the caller's locals by reference, but returning on a time-out with the gate
  // still closed could hang the test.
  auto f = std::async(std::launch::async, fn);
  if (f.wait_for(kBound) != std::future_status::ready) {
    gate.open();
    return std::nullopt;
  }
  return f.get();
}

// Bytes that differ along their whole length, so a lost or repeated piece shows.
std::string noise(size_t n, char from = 0, int span = 256) {
  // The length is the seed, so the same call gives the same bytes in every run and a failure can
  // be repeated.
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string s(n, '\0');
  // The defaults cover all 256 byte values, zero included; from 'a' with a span of 26 gives only
  // lower-case letters.
  for (auto& c : s) c = static_cast<char>(from + static_cast<int>(gen() % unsigned(span)));
  return s;
}

std::string origin(const LocalWebServer& s, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.port());
}

// Serves `body` from `offset` in pieces of at most 16 KB.
bool writeFrom(const std::string& body, size_t offset, httplib::DataSink& sink) {
  // The offset must not exceed the body's size, since the unsigned subtraction would wrap to a
  // huge count. The server calls again with the offset moved on by what was written, so the last
  // piece is simply the remainder.
  const size_t n = std::min<size_t>(16384, body.size() - offset);
  return sink.write(body.data() + offset, n);
}

}  // namespace

// The client trusts the given authority, and only for certificates that are current and
// name the host it asked for.
TEST(HttpsTrust, CertificateChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> certNames;
    test::LeafValidity validity;
    bool trustTestAuthority;
    // Counts only when trustTestAuthority is set, because the choice of caFile looks at that flag
    // first.
    bool missingCaFile;
    bool answered;
  };
  const Case cases[] = {
      {"good certificate", {"127.0.0.1"}, test::LeafValidity::Current, true, false, true},
      {"another name", {"elsewhere.test"}, test::LeafValidity::Current, true, false, false},
      {"expired", {"127.0.0.1"}, test::LeafValidity::Expired, true, false, false},
      {"authority not trusted", {"127.0.0.1"}, test::LeafValidity::Current, false, false, false},
      {"CA file missing", {"127.0.0.1"}, test::LeafValidity::Current, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TestPki pki = test::makeTestPki(c.certNames, c.validity);
    // Declared before the server, so the folder with the certificate and key is removed only after
    // the server object is destroyed. The error_code overload keeps a failed removal from throwing
    // out of the destructor.
    struct RemoveDir {
      std::string dir;
      ~RemoveDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } removeDir{pki.dir};
    LocalWebServer server(pki.certFile, pki.keyFile);
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server.start();
    const std::string caFile =
        !c.trustTestAuthority ? "" : c.missingCaFile ? pki.dir + "/missing.pem" : pki.caFile;
    const httpClient client(httpClient::kDefaultTimeout, caFile);

    const std::string url = origin(server, "https") + "/";
    // Both send and download are tried against the same server, so neither path can skip the
    // certificate checks unnoticed.
    auto sent = within(server.gate, [&] { return client.send({"GET", url, {}, {}}); });
    ASSERT_TRUE(sent.has_value());
    std::string got;
    HttpDownload d;
    d.url = url;
    d.sink = [&](std::string_view piece) -> std::expected<void, std::string> {
      got.append(piece);
      return {};
    };
    auto downloaded = within(server.gate, [&] { return client.download(d); });
    ASSERT_TRUE(downloaded.has_value());

    // Asserted rather than expected: the branches below read either the value or the error, and
    // each exists only when the outcome is the wanted one.
    ASSERT_EQ(sent->has_value(), c.answered) << (*sent ? "" : (*sent).error().text);
    ASSERT_EQ(downloaded->has_value(), c.answered) << (*downloaded ? "" : (*downloaded).error().text);
    if (c.answered) {
      EXPECT_EQ((*sent)->status, 200);
      EXPECT_EQ((*sent)->body, "hello");
      EXPECT_EQ(got, "hello");
    } else {
      // A refused certificate is a transport failure, not an HTTP status, and the sink must not
      // have seen a single byte.
      EXPECT_EQ((*sent).error().kind, HttpError::Kind::Transport);
      EXPECT_EQ((*downloaded).error().kind, HttpError::Kind::Transport);
      EXPECT_TRUE(got.empty());
    }
  }
}

namespace {

// A plain server with the answers the download tests need.
struct DownloadServer {
  // 3145745 bytes: 192 full pieces of 16384 and a last one of 17, so the short final piece is
  // exercised too.
  static constexpr size_t kSize = 3 * 1024 * 1024 + 17;
  // Must stay above the server: members are built in order and destroyed in reverse, so the body
  // exists for as long as the server whose handlers read it. Those handlers hold this, so the
  // object must not be copied or moved.
  const std::string body = noise(kSize);
  LocalWebServer server;

  DownloadServer() {
    auto& r = server.routes();
    r.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 return writeFrom(body, offset, sink);
                               });
    });
    r.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      auto provider = [this](size_t offset, httplib::DataSink& sink) {
        // No length is announced here, so the provider itself has to end the body with done();
        // otherwise it would be asked for more at the end of the data.
        if (offset == body.size()) {
          sink.done();
          return true;
        }
        return writeFrom(body, offset, sink);
      };
      res.set_chunked_content_provider("application/octet-stream", provider);
    });
    r.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/file");
    });
    r.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
    });
    // Holds the second half back for a second: longer than a short exchange time-out.
    r.Get("/pause", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Half is 1572872, which is not a multiple of 16384. Ending a
                                 // piece exactly there (96 full ones, then 8 bytes) makes one call
                                 // start at offset half; without that cut the equality below would
                                 // never hold and there would be no pause.
                                 const size_t half = body.size() / 2;
                                 if (offset == half) server.gate.waitFor(std::chrono::seconds(1));
                                 const size_t end = offset < half ? half : body.size();
                                 const size_t n = std::min<size_t>(16384, end - offset);
                                 return sink.write(body.data() + offset, n);
                               });
    });
    // Sends 64 KB, then nothing until the gate opens.
    r.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends 65536 bytes from offset 0, so the next
                                 // arrives with offset 65536 and blocks. Returning false once the
                                 // gate opens breaks off the response short of its announced
                                 // length.
                                 if (offset >= 65536) {
                                   server.gate.wait();
                                   return false;
                                 }
                                 return sink.write(body.data(), 65536);
                               });
    });
    server.start();
  }

  std::string url(const char* path) const { return origin(server) + path; }
};

// What a download handed to its sink and its progress callback.
struct Received {
  std::string data;
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> progress;

  // The callbacks keep a pointer to this object, so it must stay in place until the download ends.
  // It replaces both callbacks, so a test that wants its own must set them afterwards.
  void attach(HttpDownload& d) {
    d.sink = [this](std::string_view piece) -> std::expected<void, std::string> {
      data.append(piece);
      return {};
    };
    d.progress = [this](uint64_t received, std::optional<uint64_t> total) {
      progress.emplace_back(received, total);
    };
  }
};

}  // namespace

// An HTTP error status is still a successful download call: the 404 row returns a value with its
// status, but its text reaches neither the sink nor the progress callback. The redirect row must
// end with the target's status and body.
TEST(HttpDownload, BodyArrivesWholeWithProgress) {
  DownloadServer s;
  struct Case {
    const char* path;
    int status;
    bool whole;  // the body arrives, else nothing does
    // Whether the server sends the length ahead of the body; the chunked route does not.
    bool announced;
  };
  const Case cases[] = {
      {"/file", 200, true, true},
      {"/chunked", 200, true, false},
      {"/moved", 200, true, true},
      {"/missing", 404, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Received got;
    HttpDownload d;
    d.url = s.url(c.path);
    got.attach(d);
    auto res = within(s.server.gate, [&] { return httpClient::shared().download(d); });
    ASSERT_TRUE(res.has_value());
    ASSERT_TRUE(res->has_value()) << (*res).error().text;
    EXPECT_EQ((*res)->status, c.status);
    if (!c.whole) {
      EXPECT_EQ((*res)->bytes, 0u);
      EXPECT_TRUE(got.data.empty());
      EXPECT_TRUE(got.progress.empty());
      continue;
    }
    EXPECT_EQ((*res)->bytes, s.body.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte binary strings
    // on a mismatch.
    EXPECT_TRUE(got.data == s.body) << "got " << got.data.size() << " bytes";
    // Progress reports every piece, grows with each, ends at the whole, and knows the
    // total exactly when the server announced one.
    ASSERT_GT(got.progress.size(), 1u);
    uint64_t last = 0;
    for (const auto& [received, total] : got.progress) {
      // Starting from 0, the strict comparison also rules out a report of zero bytes and a
      // repeated one.
      EXPECT_GT(received, last);
      last = received;
      EXPECT_EQ(total, c.announced ? std::optional<uint64_t>(s.body.size()) : std::nullopt);
    }
    EXPECT_EQ(last, s.body.size());
  }
}

// A download is bounded by silence, not by the client's exchange time-out.
TEST(HttpDownload, OutlivesTheExchangeTimeout) {
  DownloadServer s;
  // The server pauses for a second, ten times this time-out, so the download would fail if the
  // limit covered the whole exchange or a gap in the body.
  const httpClient quick(std::chrono::milliseconds(100));
  Received got;
  HttpDownload d;
  d.url = s.url("/pause");
  got.attach(d);
  auto res = within(s.server.gate, [&] { return quick.download(d); });
  ASSERT_TRUE(res.has_value());
  ASSERT_TRUE(res->has_value()) << (*res).error().text;
  EXPECT_TRUE(got.data == s.body) << "got " << got.data.size() << " bytes";
}

TEST(HttpDownload, Failures) {
  DownloadServer s;
  struct Case {
    const char* name;
    const char* path;
    std::function<void(HttpDownload&)> adjust;
    HttpError::Kind kind;
    std::string text;  // empty: not checked
  };
  using Taken = std::expected<void, std::string>;
  // The two length rows reach the limit differently. For /file the announced 3145745 is already
  // over 1000. For /chunked there is only the running count: six pieces make 98304, and the
  // seventh takes it to 114688, over 100000.
  const Case cases[] = {
      {"sink refuses", "/file",
       [](HttpDownload& d) { d.sink = [](std::string_view) -> Taken { return std::unexpected("磁盘已满"); }; },
       HttpError::Kind::Sink, "磁盘已满"},
      {"sink throws", "/file",
       [](HttpDownload& d) { d.sink = [](std::string_view) -> Taken { throw std::runtime_error("boom"); }; },
       HttpError::Kind::Sink, "boom"},
      {"progress throws", "/file",
       [](HttpDownload& d) {
         // An exception from the progress callback must come back as an error value of kind Sink
         // carrying its what() text, just like one from the sink, and not escape from download().
         d.progress = [](uint64_t, std::optional<uint64_t>) { throw std::runtime_error("bang"); };
       },
       HttpError::Kind::Sink, "bang"},
      {"announced length over the limit", "/file", [](HttpDownload& d) { d.maxBody = 1000; },
       HttpError::Kind::TooLarge, ""},
      {"unannounced length over the limit", "/chunked", [](HttpDownload& d) { d.maxBody = 100000; },
       HttpError::Kind::TooLarge, ""},
      {"server stalls", "/stall", [](HttpDownload& d) { d.stallTimeout = std::chrono::seconds(1); },
       HttpError::Kind::Transport, ""},
      {"another scheme", "", [](HttpDownload& d) { d.url = "ftp://127.0.0.1/file"; },
       HttpError::Kind::BadRequest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Received got;
    HttpDownload d;
    d.url = s.url(c.path);
    got.attach(d);
    // Has to follow attach() and the url assignment, since the rows overwrite the sink, the
    // progress callback or the address set there.
    c.adjust(d);
    auto res = within(s.server.gate, [&] { return httpClient::shared().download(d); });
    ASSERT_TRUE(res.has_value());
    ASSERT_FALSE(res->has_value());
    EXPECT_EQ((*res).error().kind, c.kind) << (*res).error().text;
    if (!c.text.empty()) {
      EXPECT_EQ((*res).error().text, c.text);
    }
  }
}

// A stop request ends a download the server keeps waiting, whether the body had begun or
// not even the headers came.
TEST(HttpDownload, CancelEndsAStalledDownload) {
  for (const bool headersCame : {true, false}) {
    SCOPED_TRACE(headersCame ? "stalled in the body" : "silent before the headers");
    DownloadServer s;
    tavrel::testing::SilentListener silent;
    std::stop_source stop;
    std::promise<void> started;
    HttpDownload d;
    d.url = headersCame ? s.url("/stall") : "http://127.0.0.1:" + std::to_string(silent.port());
    d.sink = [](std::string_view) -> std::expected<void, std::string> { return {}; };
    bool first = true;
    d.progress = [&](uint64_t, std::optional<uint64_t>) {
      // Progress is reported many times, but a promise can be set only once; a second set_value
      // would throw inside the callback and spoil the download.
      if (std::exchange(first, false)) started.set_value();
    };
    d.cancel = stop.get_token();
    // Far longer than the 10 seconds allowed below, so only the stop request can end the download
    // in time.
    d.stallTimeout = std::chrono::seconds(600);

    auto f = std::async(std::launch::async, [&] { return httpClient::shared().download(d); });
    if (headersCame) {
      ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
    } else {
      // A listening socket becomes readable when a connection is waiting, which shows that the
      // client has got as far as connecting. Stopping earlier would test only a download that
      // never began.
      pollfd p{silent.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1);
    }
    stop.request_stop();
    // Recorded before the gate opens, because opening it makes the server break off the response,
    // and that would end the download even if the stop request had been ignored.
    const bool ended = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    s.server.gate.open();
    ASSERT_TRUE(ended) << "still running 10 s after the stop request";
    auto res = f.get();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, HttpError::Kind::Cancelled);
  }
}

// Quitting: a stop request ends an exchange the server keeps waiting (far inside the
// exchange's own time-out), and every later one fails before it starts.
TEST(HttpClient, StopEndsAnExchangeUnderWayAndLaterOnes) {
  tavrel::testing::SilentListener silent;
  std::stop_source stop;
  // With a ten-minute time-out, an end within 10 seconds can only come from the stop token, which
  // here belongs to the client and not to a single request.
  const httpClient http(std::chrono::minutes(10), {}, false, stop.get_token());
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1/user/getSubscribe";
  auto f = std::async(std::launch::async, [&] { return http.send(req); });
  pollfd p{silent.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1);
  stop.request_stop();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "still waiting 10 s after the stop request";
  auto res = f.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpError::Kind::Cancelled);

  // A stop request cannot be taken back, so the same client with the same request must now fail at
  // once.
  auto later = http.send(req);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, HttpError::Kind::Cancelled);
}

// readAtMost takes the first bytes and succeeds; maxBody turns a longer answer into an error.
TEST(HttpClient, ReadAtMostAgainstMaxBody) {
  // 100000 lower-case letters: enough variety that a prefix from the wrong place would not match.
  const std::string text = noise(100000, 'a', 26);
  LocalWebServer server;
  // Text, so the server compresses it: the counts are of decoded bytes.
  server.routes().Get("/text", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "text/plain");
  });
  // Ten bytes, then nothing until the gate opens; not text, which the server would compress
  // and so hold back.
  server.routes().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    auto provider = [&](size_t offset, httplib::DataSink& sink) {
      // The second call comes with offset 10 and blocks, so the client has exactly ten bytes and
      // no sign that the body is over.
      if (offset == 0) return sink.write(text.data(), 10);
      server.gate.wait();
      return false;
    };
    res.set_chunked_content_provider("application/octet-stream", provider);
  });
  server.start();
  // A long exchange time-out: the stalled case must end because enough came, not by it.
  const httpClient patient(std::chrono::minutes(10));

  struct Case {
    const char* name;
    const char* path;
    std::optional<size_t> readAtMost;
    size_t maxBody;
    // The expected body is the first this many bytes of the text, so a readAtMost beyond the end
    // gives the whole 100000.
    std::optional<size_t> want;  // bytes of the text; none: TooLarge
  };
  // Whichever limit is reached first decides. With readAtMost 1000 and maxBody 2000 the reading
  // stops at 1000 and succeeds, though the body is far larger; with 5000 and 2000 the count passes
  // 2000 first, and the answer is TooLarge.
  const Case cases[] = {
      {"fewer than the body", "/text", 1000, HttpRequest::kDefaultMaxBody, 1000},
      {"none at all", "/text", 0, HttpRequest::kDefaultMaxBody, 0},
      {"exactly the body", "/text", 100000, HttpRequest::kDefaultMaxBody, 100000},
      {"more than the body", "/text", 500000, HttpRequest::kDefaultMaxBody, 100000},
      {"body larger than maxBody", "/text", 1000, 2000, 1000},
      {"maxBody alone", "/text", std::nullopt, 2000, std::nullopt},
      {"readAtMost above maxBody", "/text", 5000, 2000, std::nullopt},
      {"server stalls once enough came", "/trickle", 10, HttpRequest::kDefaultMaxBody, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req{"GET", origin(server) + c.path, {}, {}};
    req.readAtMost = c.readAtMost;
    req.maxBody = c.maxBody;
    auto res = within(server.gate, [&] { return patient.send(req); });
    ASSERT_TRUE(res.has_value());
    if (!c.want) {
      ASSERT_FALSE(res->has_value());
      EXPECT_EQ((*res).error().kind, HttpError::Kind::TooLarge);
      continue;
    }
    ASSERT_TRUE(res->has_value()) << (*res).error().text;
    EXPECT_EQ((*res)->status, 200);
    // Cutting the body short must not show in the status, and what was kept must be the start of
    // the decoded text.
    EXPECT_EQ((*res)->body, text.substr(0, *c.want));
  }
}
