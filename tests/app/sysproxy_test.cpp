#include "platform/sysproxy_darwin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/quote.h"
#include "service.h"
#include "support/fake_runner.h"
#include "support/tempdir.h"

using namespace tavrel;
using tavrel::testing::FakeRunner;
using tavrel::testing::RunCall;
using tavrel::testing::TempDir;

namespace {

// Covers the kinds of line the parser meets: the header, an enabled service, a disabled one marked
// with an asterisk, a name with blanks around it, and an empty line. Two names should remain, the
// second one trimmed.
const char* kListing =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "Wi-Fi\n"
    "*Bluetooth PAN\n"
    "  Thunderbolt Bridge  \n"
    "\n";

// Answers as a Mac whose networksetup lists `listing` and refuses the first `refuse` other runs.
std::function<Result<RunResult>(const RunCall&)> networkResponder(std::string listing, int refuse = 0,
                                                                  std::string osaOut = "", int osaExit = 0) {
  // The lambda is mutable because n has to persist between calls. With refuse set to 1, the first
  // setting command exits with 14 and the later ones with 0.
  return [listing, refuse, osaOut, osaExit, n = 0](const RunCall& c) mutable -> Result<RunResult> {
    // The listing goes to the same tool as the setting commands, so it is matched first and does
    // not use up a refusal.
    if (c.path == "/usr/sbin/networksetup" && c.args == std::vector<std::string>{"-listallnetworkservices"}) {
      return RunResult{0, listing, ""};
    }
    if (c.path == "/usr/sbin/networksetup") return RunResult{n++ < refuse ? 14 : 0, "", ""};
    if (c.path == "/usr/bin/osascript") return RunResult{osaExit, osaOut, ""};
    return RunResult{0, "", ""};
  };
}

// Keeps the calls in the order they ran. For networksetup, entry 0 is therefore the listing, and
// the setting commands begin at entry 1.
std::vector<RunCall> callsTo(const FakeRunner& r, const std::string& path) {
  std::vector<RunCall> out;
  for (auto& c : r.calls()) {
    if (c.path == path) out.push_back(c);
  }
  return out;
}

// The AppleScript literal at the start of `text` decoded, and what follows it.
std::pair<std::string, std::string> decodeAppleScriptLiteral(std::string_view text) {
  EXPECT_TRUE(text.starts_with('"'));
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    // The first quote without a backslash before it ends the literal. The remainder is returned so
    // that callers can check what follows it.
    if (c == '"') return {out, std::string(text.substr(i + 1))};
    if (c == '\\') {
      // The index steps over the escaped character as well, so an escaped quote cannot end the
      // literal. Anything besides n, r and t stands for itself.
      char e = text[++i];
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    } else {
      out += c;
    }
  }
  ADD_FAILURE() << "unterminated literal";
  return {out, ""};
}

// The shell script inside an osascript statement, checked for the fixed frame.
std::string scriptOf(const std::string& statement) {
  const std::string head = "do shell script ";
  EXPECT_TRUE(statement.starts_with(head)) << statement;
  // Whatever follows the literal must equal the fixed ending exactly. A service name whose quote
  // closed the literal early would spill into this remainder and fail the comparison.
  auto [script, rest] = decodeAppleScriptLiteral(std::string_view(statement).substr(head.size()));
  EXPECT_EQ(rest, " with administrator privileges with prompt \"Tavrel需要修改网络代理设置\"");
  return script;
}

}  // namespace

TEST(SystemProxy, ListsEnabledServicesOnly) {
  FakeRunner r;
  r.respond = networkResponder(kListing);
  SystemProxy sp(r);
  EXPECT_EQ(sp.networkServices(), (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge"}));

  // The output looks like a usable listing, but the exit status is 1, so its names must be
  // ignored.
  FakeRunner broken;
  broken.respond = [](const RunCall&) -> Result<RunResult> { return RunResult{1, "x\nEthernet\n", ""}; };
  EXPECT_TRUE(SystemProxy(broken).networkServices().empty());
}

TEST(SystemProxy, SetsSevenCommandsPerServiceInOrder) {
  FakeRunner r;
  r.respond = networkResponder(kListing);
  SystemProxy sp(r);
  ASSERT_TRUE(sp.setSystemProxy("127.0.0.1:17890").has_value());
  const std::vector<std::string> bypass = {"localhost",      "127.0.0.1", "10.0.0.0/8",    "172.16.0.0/12",
                                           "192.168.0.0/16", "*.local",   "169.254.0.0/16"};
  std::vector<RunCall> want = {{"/usr/sbin/networksetup", {"-listallnetworkservices"}}};
  // For each service the three proxy addresses come first, then the bypass list, then the three
  // switches, so a proxy is turned on after its address is in place. With the listing this makes 1
  // + 2 × 7 = 15 calls, and the comparison covers their order.
  for (std::string s : {"Wi-Fi", "Thunderbolt Bridge"}) {
    const std::string ns = "/usr/sbin/networksetup";
    want.push_back({ns, {"-setwebproxy", s, "127.0.0.1", "17890"}});
    want.push_back({ns, {"-setsecurewebproxy", s, "127.0.0.1", "17890"}});
    want.push_back({ns, {"-setsocksfirewallproxy", s, "127.0.0.1", "17890"}});
    std::vector<std::string> b = {"-setproxybypassdomains", s};
    b.insert(b.end(), bypass.begin(), bypass.end());
    want.push_back({ns, b});
    want.push_back({ns, {"-setwebproxystate", s, "on"}});
    want.push_back({ns, {"-setsecurewebproxystate", s, "on"}});
    want.push_back({ns, {"-setsocksfirewallproxystate", s, "on"}});
  }
  EXPECT_EQ(r.calls(), want);

  // Clearing touches only the three states.
  FakeRunner c;
  c.respond = networkResponder(kListing);
  ASSERT_TRUE(SystemProxy(c).clearSystemProxy().has_value());
  auto calls = callsTo(c, "/usr/sbin/networksetup");
  // One listing plus three states for each of two services gives seven calls; entries 1 and 6 are
  // the first and the last of the states.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-setwebproxystate", "Wi-Fi", "off"}));
  EXPECT_EQ(calls[6].args, (std::vector<std::string>{"-setsocksfirewallproxystate", "Thunderbolt Bridge", "off"}));
}

TEST(SystemProxy, NoServiceAndBadAddress) {
  const char* headerOnly = "An asterisk (*) denotes that a network service is disabled.\n*Off\n";
  FakeRunner r;
  r.respond = networkResponder(headerOnly);
  auto set = SystemProxy(r).setSystemProxy("127.0.0.1:17890");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "没有找到可用的网络");
  // With no service there is nothing to switch off, so clearing succeeds where setting reports an
  // error.
  EXPECT_TRUE(SystemProxy(r).clearSystemProxy().has_value());
  EXPECT_EQ(r.calls().size(), 2u) << "only the two listings ran";

  FakeRunner r2;
  r2.respond = networkResponder(kListing);
  // The address has no port, which is enough to reject it.
  EXPECT_FALSE(SystemProxy(r2).setSystemProxy("127.0.0.1").has_value());
  EXPECT_TRUE(r2.calls().empty()) << "the address is checked before any tool runs";
}

TEST(SystemProxy, EscalatesOnceWithEveryCommand) {
  FakeRunner r;
  r.respond = networkResponder(kListing, /*refuse=*/1);
  ASSERT_TRUE(SystemProxy(r).setSystemProxy("127.0.0.1:17890").has_value());
  EXPECT_EQ(callsTo(r, "/usr/sbin/networksetup").size(), 2u) << "direct runs stop at the first refusal";
  auto osa = callsTo(r, "/usr/bin/osascript");
  ASSERT_EQ(osa.size(), 1u);
  ASSERT_EQ(osa[0].args.size(), 2u);
  EXPECT_EQ(osa[0].args[0], "-e");
  const std::string script = scriptOf(osa[0].args[1]);
  size_t lines = 0;
  // Counts the commands in the script by their common beginning; stepping pos on by one keeps find
  // from returning the same hit again. Seven for each of two services makes 14, so the command
  // that was refused directly is in the batch too.
  for (size_t pos = 0; (pos = script.find("/usr/sbin/networksetup '", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 14u);
  EXPECT_TRUE(script.starts_with("/usr/sbin/networksetup '-setwebproxy' 'Wi-Fi' '127.0.0.1' '17890' ; "));
  EXPECT_TRUE(script.ends_with(" ; /usr/sbin/networksetup '-setsocksfirewallproxystate' 'Thunderbolt Bridge' 'on'"));
}

TEST(SystemProxy, PrivilegedFailures) {
  struct Case {
    const char* out;
    int exit;
    const char* want;
  };
  // A cancelled prompt gets a message of its own. Other failures show the exit status followed by
  // the tool's output with the blanks around it trimmed.
  const Case cases[] = {
      {"0:50: execution error: User canceled. (-128)\n", 1, "已取消授权"},
      {"  execution error: boom (-60005)\n", 1, "exit status 1: execution error: boom (-60005)"},
  };
  for (const auto& c : cases) {
    FakeRunner r;
  // One refusal is needed here, because osascript runs after a direct command has failed.
  r.respond = networkResponder(kListing, 1, c.out, c.exit);
    auto st = SystemProxy(r).setSystemProxy("127.0.0.1:1");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST(SystemProxy, RecognisesOurProxyAndCleansUpAtStart) {
  struct Case {
    const char* name;
    bool proxySet;
    const char* scutil;
    bool clears;
  };
  // Clearing needs three things together: the stored flag, HTTPEnable at 1 and the proxy host
  // 127.0.0.1. The port is not compared, so 5555 still counts as ours.
  const Case cases[] = {
      {"ours, any port", true, "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 5555\n  HTTPProxy : 127.0.0.1\n}", true},
      {"elsewhere", true, "HTTPEnable : 1\nHTTPProxy : 10.0.0.9\n", false},
      {"switched off", true, "HTTPEnable : 0\nHTTPProxy : 127.0.0.1\n", false},
      {"flag not set", false, "HTTPEnable : 1\nHTTPProxy : 127.0.0.1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = Store::openIn(dir / "korvane");
    store->update([&](Settings& s) { s.ProxySet = c.proxySet; });
    FakeRunner r;
    std::string scutil = c.scutil;
    r.respond = [scutil](const RunCall& call) -> Result<RunResult> {
      if (call.path == "/usr/sbin/scutil") return RunResult{0, scutil, ""};
      if (call.args.front() == "-listallnetworkservices") return RunResult{0, kListing, ""};
      return RunResult{0, "", ""};
    };
    ProcessFacts facts;
    AppService svc(*store, facts, Endpoints::forOrigin("http://127.0.0.1:1", "w.invalid"), r, Clock::system(), nullptr,
                   darwinPlatform(r, facts));
    svc.cleanupStaleProxy();
    // The flag ends up false in each row, including those where the system's settings are left
    // alone.
    EXPECT_FALSE(store->get().ProxySet);
    auto offs = callsTo(r, "/usr/sbin/networksetup");
    // Seven is the listing plus three "off" commands for each of the two enabled services in
    // kListing.
    EXPECT_EQ(offs.size(), c.clears ? 7u : 0u);
    // Without the stored flag the cleanup stops before it even asks scutil.
    if (!c.proxySet) {
      EXPECT_TRUE(r.calls().empty());
    }
  }
}

// The quoting is a security boundary: names from the system must reach networksetup intact
// and never run as code, on the direct path and under a real /bin/sh on the privileged one.
namespace {

// Stand-in for the tools: osascript's statement is decoded and its script run by the real
// /bin/sh "with administrator rights" (a marker file the fake networksetup honours); every
// other tool runs for real.
class ElevatingRunner : public Runner {
 public:
  // The folder holds the fake tools, their marker files and the recorded calls, so the DarwinTools
  // paths must point into this same folder.
  explicit ElevatingRunner(std::string dir) : dir_(std::move(dir)) {}
  Result<RunResult> run(const std::string& path, const std::vector<std::string>& args) override {
    if (path != dir_ + "/osascript") return real_.run(path, args);
    EXPECT_EQ(args.size(), 2u);
    const std::string script = scriptOf(args.at(1));
    // The marker exists just while the script runs. The fake networksetup then accepts commands it
    // would otherwise refuse, and refuses direct ones again once the marker is gone.
    tavrel::testing::writeFile(dir_ + "/elevated", "");
    auto r = real_.run("/bin/sh", {"-c", script});
    std::filesystem::remove(dir_ + "/elevated");
    return r;
  }

 private:
  std::string dir_;
  ProcessRunner real_;
};

// Each run of the fake networksetup leaves its argument vector, NUL-separated, in calls/N.
const char* kFakeNetworksetup = R"(#!/bin/sh
d=$(dirname "$0")
if [ "$1" = -listallnetworkservices ]; then cat "$d/services"; exit 0; fi
n=$(ls "$d/calls" | wc -l)
printf '%s\0' "$@" > "$d/calls/$n"
if [ -e "$d/refuse" ] && [ ! -e "$d/elevated" ]; then exit 14; fi
exit 0
)";

// Reads the recorded argument lists back in order. The fake names each file after the number of
// files already there, so they run 0, 1, 2 without a gap, and the first missing number ends the
// loop. The listing is not among them, since the script exits before recording it.
std::vector<std::vector<std::string>> recordedCalls(const std::string& dir) {
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0;; ++i) {
    const std::string f = dir + "/calls/" + std::to_string(i);
    if (!std::filesystem::exists(f)) break;
    std::string data = tavrel::testing::readFile(f);
    std::vector<std::string> args;
    // A NUL follows each argument, so the bytes "a", NUL, "b", NUL give exactly two. Blanks, tabs
    // and empty arguments come back unchanged.
    for (size_t b = 0, e; (e = data.find('\0', b)) != std::string::npos; b = e + 1) args.push_back(data.substr(b, e - b));
    out.push_back(args);
  }
  return out;
}

}  // namespace

TEST(SystemProxyQuoting, HostileNamesReachTheToolIntactOnBothPaths) {
  // The names mix single and double quotes, backslashes, variables, command substitution, a
  // semicolon and a tab. On the privileged path they pass through two layers of quoting, the
  // shell's inside AppleScript's.
  const std::vector<std::string> names = {
      "Wi-Fi 'home'", R"(LAN "x" \ $HOME `touch pwned` $(touch pwned))", "网络 ; touch pwned", "a'\\''b", "tab\there"};
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "privileged path" : "direct path");
    TempDir dir;
    std::filesystem::create_directories(dir / "calls");
    tavrel::testing::writeFile(dir / "networksetup", kFakeNetworksetup);
    ::chmod((dir / "networksetup").c_str(), 0755);
    // The first line of a listing is taken as the header, so without this one the first name would
    // be lost.
    std::string listing = "header\n";
    for (auto& n : names) listing += n + "\n";
    tavrel::testing::writeFile(dir / "services", listing);
    // The fake checks just that this file exists; its content does not matter.
    if (refuse) tavrel::testing::writeFile(dir / "refuse", "");

    ElevatingRunner runner(dir.path());
    SystemProxy sp(runner, DarwinTools{dir / "networksetup", dir / "scutil", dir / "osascript"});
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());  // where an injected "touch pwned" would land
    auto st = sp.setSystemProxy("127.0.0.1:17890");
    // Put back before the assertion, because a failing ASSERT leaves the function at once and
    // later tests would then run in a deleted folder.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(st.has_value()) << st.error().text();

    auto calls = recordedCalls(dir.path());
    // Direct: 7 per service. Privileged: the one refused direct run, then all of them again.
    ASSERT_EQ(calls.size(), names.size() * 7 + (refuse ? 1 : 0));
    // On the privileged path entry 0 is the refused direct run, so the full batch starts at 1. For
    // the third name (i = 2) its first and last commands are then entries 15 and 21.
    const size_t first = refuse ? 1 : 0;
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(calls[first + i * 7], (std::vector<std::string>{"-setwebproxy", names[i], "127.0.0.1", "17890"}));
      EXPECT_EQ(calls[first + i * 7 + 6], (std::vector<std::string>{"-setsocksfirewallproxystate", names[i], "on"}));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << "a name ran as code";
  }
}

TEST(SystemProxyQuoting, LiteralsRoundTrip) {
  const std::string texts[] = {"", "plain", "it's", "a\nb\r\tc", "\\\"", "$(x) `y` 网络", std::string("ctl\x01x")};
  ProcessRunner sh;
  for (const auto& t : texts) {
    auto [decoded, rest] = decodeAppleScriptLiteral(appleScriptQuote(t));
    EXPECT_EQ(decoded, t);
    EXPECT_EQ(rest, "");
    // printf with '%s' prints its argument without reading escapes in it or adding a line break,
    // so the output equals the text exactly when the shell saw it as one intact word.
    auto r = sh.run("/bin/sh", {"-c", "printf '%s' " + shellQuote(t)});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, t);
  }
}
