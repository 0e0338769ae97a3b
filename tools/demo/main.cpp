// tavrel-demo: the client's connect path in a terminal, until the window exists. It signs in
// to an account service, connects through the real core to a Hysteria2 server, fetches pages
// through the local listener like a browser would, shows the events the page would get, and
// disconnects. The macOS system-proxy tools do not exist here: a stand-in prints the commands
// the client would run.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/endpoints.h"
#include "service.h"
#include "shell/shell.h"
#include "state/store.h"
#include "platform/system.h"

using namespace tavrel;

namespace {

// Units switch at powers of two, with one decimal above 1023 bytes: 1023 gives "1023 B/s", 1536
// gives "1.5 KB/s" and 1048576 gives "1.0 MB/s". The unit is chosen before rounding, so 1048575
// still prints as "1024.0 KB/s".
std::string rate(int64_t bytes) {
  char buf[32];
  if (bytes >= 1 << 20) {
    std::snprintf(buf, sizeof buf, "%.1f MB/s", bytes / 1048576.0);
  } else if (bytes >= 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB/s", bytes / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%lld B/s", static_cast<long long>(bytes));
  }
  return buf;
}

// Prints what the page would receive.
class ConsoleShell final : public Shell {
 public:
  using Shell::Shell;
  // No window loop exists here: main drives the steps itself, so run returns at once. The
  // callbacks handed to the hooks below are dropped and never called.
  Status run() override { return {}; }
  void quit() override {}
  void onShutdown(std::function<void()>) override {}
  void onStarted(std::function<void()>) override {}
  void openURL(const std::string& url) override { std::printf("  [浏览器] %s\n", url.c_str()); }
  void showWindow() override {}
  void hideWindow() override {}
  void onWindowClosing(std::function<bool()>) override {}
  void setTrayIcons(const std::string&, const std::string&) override {}
  void setTrayTooltip(const std::string&) override {}
  void setTrayMenu(std::vector<MenuItem>) override {}
  void updateMenuItem(const std::string&, const std::string&, bool) override {}
  void applyMenu() override {}
  void onTrayClick(std::function<void()>) override {}
  void onWake(std::function<void()>) override {}
  void onWindowShown(std::function<void(bool)>) override {}

 protected:
  // Picks the layout by event name; events other than "speed" and "state" are printed as raw JSON.
  // The object is const, so operator[] cannot add a missing key: each key read here must be
  // present and of the type asked for.
  void deliver(const std::string& name, const nlohmann::ordered_json& data) override {
    if (name == "speed") {
      std::printf("  [speed] ↑ %s  ↓ %s\n", rate(data["up"].get<int64_t>()).c_str(),
                  rate(data["down"].get<int64_t>()).c_str());
    } else if (name == "state") {
      std::printf("  [state] 已登录=%s 连接中=%s 已连接=%s 节点=%s 模式=%s 代理=%s\n",
                  data["loggedIn"].get<bool>() ? "是" : "否", data["connecting"].get<bool>() ? "是" : "否",
                  data["connected"].get<bool>() ? "是" : "否", data["node"].get<std::string>().c_str(),
                  data["mode"].get<std::string>().c_str(), data["proxyAddr"].get<std::string>().c_str());
    } else {
      std::printf("  [%s] %s\n", name.c_str(), data.dump().c_str());
    }
    // Output to a pipe or file is buffered in blocks; the flush makes each event appear when it
    // happens.
    std::fflush(stdout);
  }
};

// The macOS tools are not on this machine: report each run and answer as a Mac with one
// enabled network service would.
class StandInTools final : public Runner {
 public:
  // Nothing is executed; the command line is only printed. In the service list, a leading asterisk
  // marks a disabled service, so the plain "Wi-Fi" line reads as one enabled service. Other
  // commands get 0 and empty output.
  Result<RunResult> run(const std::string& path, const std::vector<std::string>& args) override {
    std::string line = path;
    for (const auto& a : args) line += " " + a;
    std::printf("  [系统工具] %s\n", line.c_str());
    if (!args.empty() && args[0] == "-listallnetworkservices") {
      return RunResult{0, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n", ""};
    }
    return RunResult{0, "", ""};
  }
};

struct Fetched {
  bool ok = false;
  size_t bytes = 0;
  std::string error;
};

// Each call uses a fresh curl handle, so no connection is reused and every fetch goes through the
// listener anew. ok means the transfer completed: an HTTP 404 still counts as ok, because curl is
// not told to fail on error statuses.
Fetched fetchVia(const std::string& proxy, const std::string& url) {
  Fetched f;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // Seconds for the whole transfer, connecting included, so a dead tunnel cannot block the demo
  // for longer.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. The body is counted and thrown away; returning anything but n would
  // make curl abort the transfer.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t n, void* ud) {
    *static_cast<size_t*>(ud) += n;
    return n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.bytes);
  CURLcode rc = curl_easy_perform(h);
  f.ok = rc == CURLE_OK;
  if (!f.ok) f.error = curl_easy_strerror(rc);
  curl_easy_cleanup(h);
  return f;
}

// Returns the exit status for bad arguments, so main can end with "return usage()". Status 1 is
// kept for steps that fail.
int usage() {
  std::fprintf(stderr,
               "usage: tavrel-demo --origin URL --email E --password P --home DIR --fetch URL [--fetch URL ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string origin, email, password, home;
  std::vector<std::string> fetches;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so an argument with nothing after it is an error. A repeated
    // option keeps its last value, except --fetch, which collects them all.
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--origin") origin = v;
    else if (a == "--email") email = v;
    else if (a == "--password") password = v;
    else if (a == "--home") home = v;
    else if (a == "--fetch") fetches.push_back(v);
    else return usage();
  }
  if (origin.empty() || email.empty() || home.empty() || fetches.empty()) return usage();

  // The service is declared after the store, tools and shell it is given, so it is destroyed
  // first, while they still exist.
  EventTable events;
  AppService::registerEvents(events);
  ProcessFacts facts = ProcessFacts::current();
  facts.home = home;  // a settings folder of the demo's own
  // Under the XDG convention a set config folder wins over the home folder, so it is cleared to
  // let home decide.
  facts.xdgConfigHome.reset();
  auto store = Store::open(facts);
  StandInTools tools;
  ConsoleShell shell(events);
  AppService svc(*store, facts, Endpoints::forOrigin(origin, "www.tavrel.invalid"), tools, Clock::system(), nullptr,
                 darwinPlatform(tools, facts));
  svc.setApp(&shell);

  std::printf("== 登录 %s\n", email.c_str());
  // Sign-in, refresh and connect run in this order, and the first failure ends the demo with
  // status 1.
  if (auto st = svc.Login(email, password); !st) {
    std::printf("登录失败：%s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("== 刷新套餐\n");
  auto info = svc.Refresh();
  if (!info) {
    std::printf("刷新失败：%s\n", info.error().text().c_str());
    return 1;
  }
  std::printf("  套餐：%s  已用 %lld / %lld 字节  节点：", info->PlanName.c_str(),
              static_cast<long long>(info->Used), static_cast<long long>(info->Total));
  for (const auto& n : svc.GetState().Nodes) std::printf("%s  ", n.c_str());
  std::printf("\n== 连接\n");
  std::fflush(stdout);
  if (auto st = svc.Connect(); !st) {
    std::printf("连接失败：%s\n", st.error().text().c_str());
    return 1;
  }
  const std::string listen = svc.GetState().ProxyAddr;
  std::printf("== 通过 %s 访问\n", listen.c_str());
  int failures = 0;
  // Failures add up over all rounds: two URLs make six requests, and one failed request is enough
  // for exit status 1.
  for (int round = 0; round < 3; ++round) {
    for (const auto& url : fetches) {
      auto t0 = std::chrono::steady_clock::now();
      // With socks5h the host name is sent to the proxy and resolved there; plain socks5 would
      // make curl look it up on this machine, outside the tunnel.
      Fetched f = fetchVia("socks5h://" + listen, url);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      if (f.ok) {
        std::printf("  GET %s: %zu 字节, %lld ms\n", url.c_str(), f.bytes, static_cast<long long>(ms.count()));
      } else {
        std::printf("  GET %s: 失败 (%s)\n", url.c_str(), f.error.c_str());
        ++failures;
      }
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  std::printf("== 断开\n");
  std::fflush(stdout);
  svc.Disconnect();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the last "speed" (zeros)
  std::printf("== %s\n", failures == 0 ? "完成" : "有请求失败");
  return failures == 0 ? 0 : 1;
}
