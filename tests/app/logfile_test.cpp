// The app's log: where it lives, how it rotates (real files in a temporary folder), who may
// read it, and that the core's lines reach it through the tunnel.
#include "platform/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio.hpp>
#include <filesystem>
#include <thread>

#include "connection/tunnel.h"
#include "support/tempdir.h"

using namespace tavrel;
using tavrel::testing::readFile;
using tavrel::testing::TempDir;

namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// "line 07 ....." padded to 29 characters, 30 bytes with its newline.
std::string numbered(int i) {
  std::string s = "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + " ";
  s.resize(29, '.');
  return s;
}

std::string linesText(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += numbered(i) + "\n";
  return out;
}

}  // namespace

TEST(LogDir, FollowsThePlatformConvention) {
  ProcessFacts facts;
  facts.home = "/home/ann";
#if defined(__APPLE__)
  EXPECT_EQ(logDir(facts), "/home/ann/Library/Logs/Tavrel");
#else
  EXPECT_EQ(logDir(facts), "/home/ann/.local/state/tavrel");
  facts.xdgStateHome = "/var/state/ann";
  EXPECT_EQ(logDir(facts), "/var/state/ann/tavrel");
  facts.xdgStateHome = "relative/state";  // XDG: a relative path is ignored
  EXPECT_EQ(logDir(facts), "/home/ann/.local/state/tavrel");
#endif
  facts.home.reset();
  facts.xdgStateHome.reset();
  EXPECT_EQ(logDir(facts), std::nullopt);
}

TEST(RotatingFileSink, RotatesAtTheLimitAndKeepsThreeOldFiles) {
  TempDir tmp;
  const std::string dir = tmp / "state/tavrel";
  auto sink = RotatingFileSink::open(dir, "tavrel.log", {.maxBytes = 100, .keep = 3});
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  EXPECT_EQ((*sink)->path(), dir + "/tavrel.log");
  // Three 30-byte lines fit in 100 bytes; the fourth begins a new file.
  for (int i = 0; i < 20; ++i) (*sink)->write(core::LogLevel::Info, numbered(i));
  EXPECT_EQ(readFile(dir + "/tavrel.log"), linesText(18, 19));
  EXPECT_EQ(readFile(dir + "/tavrel.log.1"), linesText(15, 17));
  EXPECT_EQ(readFile(dir + "/tavrel.log.2"), linesText(12, 14));
  EXPECT_EQ(readFile(dir + "/tavrel.log.3"), linesText(9, 11));
  EXPECT_FALSE(std::filesystem::exists(dir + "/tavrel.log.4"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 4u);
}

TEST(RotatingFileSink, GoesOnFromAFileAlreadyThere) {
  TempDir tmp;
  const RotatingFileSink::Limits limits{.maxBytes = 100, .keep = 3};
  {
    auto sink = RotatingFileSink::open(tmp.path(), "tavrel.log", limits);
    ASSERT_TRUE(sink.has_value());
    for (int i = 0; i < 2; ++i) (*sink)->write(core::LogLevel::Info, numbered(i));
  }
  auto sink = RotatingFileSink::open(tmp.path(), "tavrel.log", limits);
  ASSERT_TRUE(sink.has_value());
  for (int i = 2; i < 5; ++i) (*sink)->write(core::LogLevel::Info, numbered(i));
  EXPECT_EQ(readFile(tmp / "tavrel.log.1"), linesText(0, 2));
  EXPECT_EQ(readFile(tmp / "tavrel.log"), linesText(3, 4));
}

TEST(RotatingFileSink, OnlyTheUserMayReadTheLog) {
  TempDir tmp;
  const mode_t old = ::umask(0);  // the modes must not depend on the umask
  const std::string fresh = tmp / "a/b/tavrel";
  auto sink = RotatingFileSink::open(fresh, "tavrel.log", {.maxBytes = 40, .keep = 1});
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  for (int i = 0; i < 3; ++i) (*sink)->write(core::LogLevel::Info, numbered(i));
  EXPECT_EQ(modeOf(fresh), 0700u);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(fresh + "/tavrel.log"), 0600u);
  EXPECT_EQ(modeOf(fresh + "/tavrel.log.1"), 0600u);  // made by a rotation

  // A folder and a file left readable by others are narrowed.
  const std::string loose = tmp / "loose";
  std::filesystem::create_directories(loose);
  ::chmod(loose.c_str(), 0755);
  tavrel::testing::writeFile(loose + "/tavrel.log", "old\n");
  ::chmod((loose + "/tavrel.log").c_str(), 0644);
  ASSERT_TRUE(RotatingFileSink::open(loose).has_value());
  EXPECT_EQ(modeOf(loose), 0700u);
  EXPECT_EQ(modeOf(loose + "/tavrel.log"), 0600u);
  ::umask(old);
}

TEST(RotatingFileSink, LinesFromManyThreadsStayWhole) {
  TempDir tmp;
  auto sink = RotatingFileSink::open(tmp.path(), "tavrel.log", {.maxBytes = 4096, .keep = 3});
  ASSERT_TRUE(sink.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) (*sink)->write(core::LogLevel::Info, "thread " + std::to_string(t) + " " + numbered(i % 100));
    });
  }
  for (auto& th : threads) th.join();
  for (const char* name : {"tavrel.log", "tavrel.log.1", "tavrel.log.2", "tavrel.log.3"}) {
    const std::string text = readFile(tmp / name);
    EXPECT_LE(text.size(), 4096u) << name;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos) << name;
      EXPECT_EQ(end - at, 38u) << name << ": " << text.substr(at, end - at);
      at = end + 1;
    }
  }
}

TEST(RotatingFileSink, TakesTheLoggersLines) {
  TempDir tmp;
  auto sink = RotatingFileSink::open(tmp.path());
  ASSERT_TRUE(sink.has_value());
  core::Logger log(*sink, core::LogLevel::Info);
  log.debug("not written");
  log.warn("written");
  EXPECT_EQ(readFile(tmp / "tavrel.log"), "WARN written\n");
}

// The core of a connection logs into the sink given to startTunnel, at its document's level
// ("warn"): a dial that fails is there, the debug lines are not.
TEST(RotatingFileSink, TheTunnelsCoreWritesIntoIt) {
  TempDir tmp;
  auto sink = RotatingFileSink::open(tmp.path());
  ASSERT_TRUE(sink.has_value());
  Node node{"n", "127.0.0.1", "1", "Pw-Marker-0d2a", "hy2.test", false, ""};
  auto t = startTunnel(false, false, node, {}, *sink);
  ASSERT_TRUE(t.has_value()) << t.error().text();

  // A port nobody listens on, reached through the tunnel's SOCKS5 listener: private
  // addresses go direct, and the dial fails.
  asio::io_context io;
  uint16_t closed = 0;
  {
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  const auto colon = (*t)->addr().rfind(':');
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address((*t)->addr().substr(0, colon)),
             static_cast<uint16_t>(std::stoi((*t)->addr().substr(colon + 1)))});
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  req.push_back(static_cast<char>(closed >> 8));
  req.push_back(static_cast<char>(closed & 0xff));
  asio::write(s, asio::buffer(req));
  char reply[12];
  std::error_code ec;
  asio::read(s, asio::buffer(reply), ec);  // greeting answer and CONNECT reply, then the end
  char rest[64];
  while (!ec) s.read_some(asio::buffer(rest), ec);

  const std::string want = "WARN dial tcp 127.0.0.1:" + std::to_string(closed) + " via direct: ";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (readFile(tmp / "tavrel.log").find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (*t)->close();
  const std::string text = readFile(tmp / "tavrel.log");
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_EQ(text.find("DEBUG"), std::string::npos) << text;
  EXPECT_EQ(text.find("Pw-Marker-0d2a"), std::string::npos) << text;
}
