// The page bridge over real loopback HTTP: who gets in, what a call and an event look like
// on the wire, and calls that run side by side.
#include "shell/bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;

const EmbeddedFile kPage[] = {{"/index.html", "<p>page</p>"}, {"/style.css", "p{}"}};

// The page's side of the event stream, spoken byte by byte: the WebSocket handshake, then
// frames. The key and its answer are the protocol's own example.
class EventSocket {
 public:
  static constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
  static constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

  // fd_ is -1 until open() sets it, so an unopened socket closes nothing. Call open() once per
  // object, since only the latest descriptor is closed here.
  ~EventSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends the handshake for `path` with `extra` header lines; returns the answer's head.
  std::string open(int port, const std::string& path, const std::string& extra) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // Host and Origin both name the bridge itself, as a foreign value in either is answered 403.
    // `extra` must be empty or whole lines that each end in CRLF: the last CRLF added here forms
    // the blank line that ends the request.
    write("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
          "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: " + kKey + "\r\n" + extra + "\r\n");
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return buf_;
    }
    const size_t end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, end);
    // Frames can arrive in the same read as the head, so the bytes after it stay in buf_ for
    // next().
    buf_.erase(0, end);
    return head;
  }
  // The next frame from the bridge: its opcode and payload; opcode -1 when the connection
  // ended or nothing came for a minute.
  std::pair<int, std::string> next() {
    for (;;) {
      if (buf_.size() >= 2) {
        const auto b = [&](size_t i) { return static_cast<uint8_t>(buf_[i]); };
        EXPECT_EQ(b(1) & 0x80, 0) << "the bridge masked a frame";
        // The low seven bits are the length, or say where it is: 126 puts it in the next two
        // bytes, 127 in the next eight, high byte first. For 81 7E 01 00, n starts at 126, extra
        // is 2, n is cleared and becomes 1, then 256, and the frame is complete at 2 + 2 + 256 =
        // 260 bytes.
        uint64_t n = b(1) & 0x7f;
        const size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
        if (buf_.size() >= 2 + extra) {
          if (extra) n = 0;
          for (size_t i = 0; i < extra; ++i) n = n << 8 | b(2 + i);
          // Nothing leaves buf_ before the whole frame is there; a partial one is parsed again
          // from its first byte after the next fill().
          if (buf_.size() >= 2 + extra + n) {
            std::pair<int, std::string> f{b(0) & 0x0f, buf_.substr(2 + extra, n)};
            EXPECT_TRUE(b(0) & 0x80) << "a fragmented frame";
            buf_.erase(0, 2 + extra + n);
            return f;
          }
        }
      }
      if (!fill()) return {-1, ""};
    }
  }
  // A masked frame, as pages send them.
  void send(uint8_t opcode, std::string_view payload) {
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    // The length goes straight into the second byte beside the mask bit, so the payload must be at
    // most 125 bytes. A ping with "hi" starts 89 82, then the mask.
    std::string f{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    write(f);
  }
  // ASSERT_EQ needs a void function and leaves only this one, so a caller goes on after a failure.
  // MSG_NOSIGNAL makes a send to a closed connection fail here instead of ending the test program
  // with SIGPIPE.
  void write(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

 private:
  // Appends what one read brings. A time-out, an error and the peer's orderly close all give
  // false; the minute starts anew with each read.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// Each test gets its own running bridge and signs in to it for a cookie. The handler can be inside
// several calls at once, so its count is atomic and `inside` is guarded by `mu`.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = std::make_unique<Bridge>(
        [this](const std::string& name, const nlohmann::json& args) -> MethodResult {
          calls.fetch_add(1);
          if (name == "Fail") return std::unexpected(std::string("未登录"));
          if (name == "Meet") return meet();
          return nlohmann::ordered_json{{"name", name}, {"args", args}};
        },
        kPage, "/* script */");
    ASSERT_TRUE(bridge->start());
    self = "127.0.0.1:" + std::to_string(bridge->port());
    cookie = signIn();
  }
  // calls, mu and met are declared after bridge and so destroyed before it; the bridge is stopped
  // here while the handler's state still exists.
  void TearDown() override { bridge->stop(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", bridge->port());
    c.set_read_timeout(60s);
    return c;
  }

  // Opens the one-time address; returns the "name=value" of the cookie it hands out, if any.
  std::string signIn(const std::string& address = {}) {
    const std::string url = address.empty() ? bridge->oneTimeAddress() : address;
    // Only the path is requested, from "/auth" on. The client does not follow redirects by
    // default, so the 303 and its cookie are seen here.
    auto res = client().Get(url.substr(url.find("/auth")));
    if (!res || res->status != 303) return {};
    EXPECT_EQ(res->get_header_value("Location"), "/");
    const std::string set = res->get_header_value("Set-Cookie");
    EXPECT_NE(set.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
    return set.substr(0, set.find(';'));
  }

  // Holds each caller until `kTogether` calls are inside at once.
  static constexpr int kTogether = 4;
  // `inside` only grows, so once the fourth caller is in, the condition holds for all of them and
  // each returns 4. A bridge that ran calls one after another would hold the first for a minute
  // and answer "alone".
  MethodResult meet() {
    std::unique_lock lock(mu);
    ++inside;
    met.notify_all();
    if (!met.wait_for(lock, 60s, [&] { return inside >= kTogether; })) return std::unexpected(std::string("alone"));
    return nlohmann::ordered_json(inside);
  }

  std::unique_ptr<Bridge> bridge;
  std::string self, cookie;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable met;
  int inside = 0;
};

TEST_F(BridgeTest, RefusesWhatLacksTheCookieOrComesFromElsewhereAndCallsNothing) {
  ASSERT_FALSE(cookie.empty());
  const std::string body = R"({"args":[]})";
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  // Rows with a valid cookie show that the cookie alone is not enough. The large body is kMaxBody
  // plus the 13 bytes of JSON around it. SetUp has already opened the one-time address, so the
  // last row expects 403.
  const Case cases[] = {
      {"call without cookie", "POST", "/api/call/GetState", {}, body, 403},
      {"call with a wrong cookie", "POST", "/api/call/GetState", {{"Cookie", "tavrel_session=00"}}, body, 403},
      {"events without cookie", "GET", "/api/events", {}, "", 403},
      {"events asked for as no WebSocket", "GET", "/api/events", {{"Cookie", cookie}}, "", 426},
      {"page without cookie", "GET", "/", {}, "", 403},
      {"rebinding name on the right port", "POST", "/api/call/GetState",
       {{"Cookie", cookie}, {"Host", "rebind.example:" + std::to_string(bridge->port())}}, body, 403},
      {"foreign origin", "POST", "/api/call/GetState", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, body, 403},
      {"loopback origin on another port", "POST", "/api/call/GetState",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, body, 403},
      {"body over 1 MiB", "POST", "/api/call/GetState", {{"Cookie", cookie}},
       R"({"args":[")" + std::string(Bridge::kMaxBody, 'x') + R"("]})", 413},
      {"body that is no argument list", "POST", "/api/call/GetState", {{"Cookie", cookie}}, R"({"args":{}})", 400},
      {"one-time address used again", "GET", bridge->oneTimeAddress().substr(bridge->oneTimeAddress().find("/auth")),
       {}, "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = client();
    auto res = c.method == "GET" ? cl.Get(c.path, c.headers) : cl.Post(c.path, c.headers, c.body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Set-Cookie"), "");
  }
  EXPECT_EQ(calls.load(), 0);

  // A wrong guess does not burn a fresh address; nor does it get in.
  Bridge other([](const std::string&, const nlohmann::json&) -> MethodResult { return nullptr; }, kPage, "");
  // A second bridge is needed because the fixture's address is spent. The wrong guess must go
  // first: only then does the 303 show that the guess left the address usable.
  ASSERT_TRUE(other.start());
  const std::string address = other.oneTimeAddress();
  httplib::Client oc("127.0.0.1", other.port());
  const std::string otherHost = "127.0.0.1:" + std::to_string(other.port());
  auto guess = oc.Get("/auth?t=" + std::string(64, '0'), {{"Host", otherHost}});
  ASSERT_TRUE(guess);
  EXPECT_EQ(guess->status, 403);
  auto first = oc.Get(address.substr(address.find("/auth")), {{"Host", otherHost}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  other.stop();
}

TEST_F(BridgeTest, ServesThePageAndAnswersCallsWithResultOrError) {
  auto cl = client();
  const httplib::Headers h{{"Cookie", cookie}, {"Origin", "http://" + self}};
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  for (const auto& [path, body, type] : {Case{"/", "<p>page</p>", "text/html"}, Case{"/style.css", "p{}", "text/css"},
                                         Case{"/tavrel-bridge.js", "/* script */", "text/javascript"}}) {
    auto res = cl.Get(path, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, body);
    // rfind(type, 0) == 0 tests for a prefix, so a charset after the type is allowed.
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(type, 0), 0u) << path;
  }
  auto missing = cl.Get("/nothing.js", h);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto ok = cl.Post("/api/call/Echo", h, R"({"args":["a",true]})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok->body), nlohmann::json::parse(R"({"result":{"name":"Echo","args":["a",true]}})"));
  auto bad = cl.Post("/api/call/Fail", h, R"({"args":[]})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 200);
  EXPECT_EQ(nlohmann::json::parse(bad->body), nlohmann::json::parse(R"({"error":"未登录"})"));
}

TEST_F(BridgeTest, EventsReachAnOpenWebSocketAsMessagesAndItsControlFramesAreAnswered) {
  EventSocket page;
  // The head is read before anything is published: a stream opened without `since` gets only later
  // events.
  const std::string head = page.open(bridge->port(), "/api/events", "Cookie: " + cookie + "\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  EXPECT_NE(head.find(std::string("Sec-WebSocket-Accept: ") + EventSocket::kAccept + "\r\n"), std::string::npos) << head;
  bridge->publish("state", nlohmann::ordered_json{{"connected", true}, {"node", "东京 01"}});
  bridge->publish("bad\nname", "forged");
  bridge->publish("error", "连接失败");
  // The name with a line break is dropped and takes no number, so "error" follows as id 2. The
  // texts are compared whole, so key order and unescaped UTF-8 count too.
  const std::pair<int, std::string> want[] = {
      {1, R"({"id":1,"name":"state","data":{"connected":true,"node":"东京 01"}})"},
      {1, R"({"id":2,"name":"error","data":"连接失败"})"},
  };
  for (const auto& w : want) EXPECT_EQ(page.next(), w);

  page.send(0x9, "hi");
  EXPECT_EQ(page.next(), std::make_pair(0xA, std::string("hi")));
  page.send(0x8, "\x03\xe8");  // 1000: the page goes
  // The close code is two bytes, high first: 0x03E8 = 3 * 256 + 232 = 1000. The bridge echoes it
  // and then ends the connection.
  EXPECT_EQ(page.next(), std::make_pair(0x8, std::string("\x03\xe8")));
  EXPECT_EQ(page.next().first, -1) << "the bridge kept the connection";

  // A stream that is open when the bridge stops is told so, and ends.
  EventSocket late;
  ASSERT_EQ(late.open(bridge->port(), "/api/events", "Cookie: " + cookie + "\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
  // TearDown() calls stop() again after this, so a second stop must do no harm.
  bridge->stop();
  EXPECT_EQ(late.next(), std::make_pair(0x8, std::string("\x03\xe9")));  // 1001: going away
}

// A hidden page closes its stream and later opens one after the last event it saw: the
// bridge begins it with the kept events after that one (the latest 64), in order. A stream
// opened without asking gets only what comes next.
TEST_F(BridgeTest, ANewStreamBeginsAfterTheLastEventItsPageSaw) {
  for (int i = 1; i <= 70; ++i) bridge->publish("n", i);  // numbered 1 to 70
  const auto ids = [&](const std::string& path, int until) {
    EventSocket page;
    std::vector<int> seen;
    const std::string head = page.open(bridge->port(), path, "Cookie: " + cookie + "\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    // Without `since` nothing kept is sent, so the stream needs a new event to have one to read.
    // It is the 71st, so its number equals its data only when `until` is 71, and this call must
    // come last.
    if (until > 70) bridge->publish("n", until);
    while (seen.empty() || seen.back() < until) {
      const auto [op, text] = page.next();
      if (op != 1) break;
      const auto m = nlohmann::json::parse(text);
      EXPECT_EQ(m["data"], m["id"]) << text;
      seen.push_back(m["id"].get<int>());
    }
    return seen;
  };
  std::vector<int> want(10);
  std::iota(want.begin(), want.end(), 61);
  EXPECT_EQ(ids("/api/events?since=60", 70), want);
  // Of 70 events the latest 64 are kept, 7 to 70, so asking for those after 1 cannot bring back 2
  // to 6.
  const auto afterOld = ids("/api/events?since=1", 70);
  ASSERT_FALSE(afterOld.empty());
  EXPECT_EQ(afterOld.front(), 7) << "not the latest 64 that were kept";
  EXPECT_EQ(afterOld.size(), 64u);
  EXPECT_EQ(ids("/api/events", 71), std::vector<int>{71});
}

TEST_F(BridgeTest, CallsRunSideBySide) {
  std::vector<std::thread> callers;
  // Sized before the threads start, so each writes its own slot without a lock and no slot moves;
  // join() comes before the reading.
  std::vector<std::string> answers(kTogether);
  for (int i = 0; i < kTogether; ++i) {
    callers.emplace_back([&, i] {
      auto res = client().Post("/api/call/Meet", {{"Cookie", cookie}}, R"({"args":[]})", "application/json");
      if (res) answers[i] = res->body;
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& a : answers) EXPECT_EQ(nlohmann::json::parse(a, nullptr, false)["result"], kTogether) << a;
}

}  // namespace
}  // namespace tavrel::testing
