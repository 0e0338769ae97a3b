// Start-up: the order of steps, nothing else.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/admin.h"
#include "platform/endpoints.h"
#include "platform/logfile.h"
#include "platform/system.h"
#include "platform/tasks.h"
#include "service.h"
#include "shell/bridge.h"
#include "shell/embedded.h"
#include "shell/methods.h"
#include "shell/qt/qtshell.h"
#include "shell/startup.h"
#include "shell/tray.h"
#include "state/store.h"
#ifdef TAVREL_DEV_ORIGIN
#include "shell/standin_tools.h"
#endif

namespace {

using namespace tavrel;

// The endpoints are fixed when the program is built. The development program (tavrel-dev)
// is this file built with the local development service's origin and stand-in system tools.
#ifdef TAVREL_DEV_ORIGIN
Endpoints programEndpoints() {
  Endpoints e = Endpoints::forOrigin(TAVREL_DEV_ORIGIN, TAVREL_DEV_WEBSITE_HOST);
#ifdef TAVREL_DEV_CA_FILE
  // The local update server's own authority, written there by whoever runs one.
  e.trustedCA = TAVREL_DEV_CA_FILE;
#endif
  return e;
}
using SystemTools = StandInTools;
#ifdef __linux__
// The stand-in tools answer as a Mac would, so the development program is the Mac's, but
// for TUN: the device, the helper and the rights they need are this machine's own.
class DevPlatform final : public Platform {
 public:
  DevPlatform(Runner& standIns, const ProcessFacts& facts)
      : mac_(darwinPlatform(standIns, facts)), here_(linuxPlatform(system_, facts)) {}

  std::string name() const override { return mac_->name(); }
  bool isAdmin() const override { return here_->isAdmin(); }
  std::string tunHelper() const override { return here_->tunHelper(); }
  Status relaunchAsAdmin(bool connect) override { return here_->relaunchAsAdmin(connect); }

  Status setSystemProxy(const std::string& listen) override { return mac_->setSystemProxy(listen); }
  Status clearSystemProxy() override { return mac_->clearSystemProxy(); }
  bool systemProxyIsOurs() override { return mac_->systemProxyIsOurs(); }
  Status runPrivileged(const std::vector<std::string>& lines) override { return mac_->runPrivileged(lines); }
  std::string launchAgentPath() const override { return mac_->launchAgentPath(); }
  bool autostartEnabled() const override { return mac_->autostartEnabled(); }
  Status setAutostart(bool on) override { return mac_->setAutostart(on); }

 private:
  ProcessRunner system_;
  std::unique_ptr<Platform> mac_;
  std::unique_ptr<Platform> here_;
};
std::unique_ptr<Platform> programPlatform(Runner& tools, const ProcessFacts& facts) {
  return std::make_unique<DevPlatform>(tools, facts);
}
#else
std::unique_ptr<Platform> programPlatform(Runner& tools, const ProcessFacts& facts) {
  return darwinPlatform(tools, facts);
}
#endif
#else
Endpoints programEndpoints() { return defaultEndpoints(); }
using SystemTools = ProcessRunner;
std::unique_ptr<Platform> programPlatform(Runner& tools, const ProcessFacts& facts) {
  return nativePlatform(tools, facts);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // 1. A copy started by a relaunch lets the old one finish quitting before anything else.
  waitForParentExit(processArguments());

  // 2. Switches.
  const Switches sw = parseSwitches(argc, argv);

  // The application comes before the settings: a second copy hands over to the first and
  // ends having read, written and switched nothing (settings, log, system proxy), so the
  // running copy's connection and its ProxySet stay as they are. The page's method table
  // exists only from step 6 on; the bridge takes no call before it starts there.
  EventTable events;
  AppService::registerEvents(events);
  std::optional<MethodTable> methods;
  Bridge bridge([&methods](const std::string& name, const nlohmann::json& args) { return methods->call(name, args); },
                pageFiles(), findFile(shellFiles(), "/tavrel-bridge.js").value_or(""));
  // The test mode makes no claim, so harness runs side by side stay apart.
  QtShell shell(argc, argv, events, bridge, sw.bridgeTest);
  if (!sw.bridgeTest && shell.handOver("com.lumetra.korvane." + std::to_string(::geteuid()))) return 0;

  // 3. Settings, and the log beside them. Without a log file the program still runs.
  ProcessFacts facts = ProcessFacts::current();
  auto store = Store::open(facts);
  std::shared_ptr<core::LogSink> log;
  if (auto dir = logDir(facts)) {
    if (auto file = RotatingFileSink::open(*dir)) {
      log = *file;
    } else {
      std::fprintf(stderr, "tavrel: no log file: %s\n", file.error().text().c_str());
    }
  }

  // 4. The one AppService. It goes before the shell: its tasks may still hold the shell.
  SystemTools tools;
  AppService service(*store, facts, programEndpoints(), tools, Clock::system(), log,
                     programPlatform(tools, facts));

  // 5. A system proxy left by an earlier run goes; only the copy that holds the single
  // instance gets here, so it is never the running copy's own.
  service.cleanupStaleProxy();

  // 6, 7, 8. The page's methods, the bridge that serves the page; the show-window action
  // reads the shell, which holds the window once it exists.
  methods.emplace(service);
  [[maybe_unused]] const WebViewOptions webViewOpts = windowsOpts();  // read by the Windows web view only
  // Quitting waits for nothing on the network: requests under way end, the connection goes.
  shell.onShutdown([&service] { service.beginQuit(); });
  service.setApp(&shell);
  if (auto started = bridge.start(); !started) {
    std::fprintf(stderr, "tavrel: %s\n", started.error().text().c_str());
    return 1;
  }

  // 9, 10. The window; closing it hides it.
  if (sw.bridgeTest) {
    std::printf("%s\n", bridge.oneTimeAddress().c_str());
    std::fflush(stdout);
  } else {
    shell.createWindow(bridge.oneTimeAddress(), sw.startHidden());
  }
  shell.onWindowClosing([&shell] {
    shell.hideWindow();
    return true;
  });

  // 11, 12. The tray item and its menu. Toggle and the automatic connection may wait on the
  // network or a password prompt, so each runs as a task of its own.
  BackgroundTasks tasks;
  {
    const auto [colour, mask] = tray::iconFiles(tray::Look::Off);
    shell.setTrayIcons(colour, mask);
  }
  shell.setTrayTooltip(tray::kTooltipIdle);
  // The automatic connection's last failure while it keeps trying: the tray's tooltip, and
  // the window says it once when next opened.
  std::mutex startMu;
  std::string startFailure;
  bool startFailureShown = true;
  auto startFailureNow = [&] {
    std::lock_guard lock(startMu);
    return startFailure;
  };
  auto showWindow = [&] {
    shell.showWindow();
    std::string text;
    {
      std::lock_guard lock(startMu);
      if (!startFailureShown) text = startFailure;
      startFailureShown = true;
    }
    if (!text.empty()) shell.emitEvent(event::kError, text);
  };
  shell.setTrayMenu(tray::menu(
      showWindow,
      [&] {
        tasks.start("tray-toggle", [&](std::stop_token) {
          if (auto r = service.Toggle(); !r) {
            shell.showWindow();
            shell.emitEvent(event::kError, r.error().text());
          }
        });
      },
      [&shell] { shell.quit(); }));
  shell.onTrayClick(showWindow);
  // After sleep the server has forgotten our connection: dial again before the user asks.
  shell.onWake([&service] { service.connectionControl().SystemWoke(); });
  // Nobody sees the speed while the window is hidden: the report sleeps meanwhile. (The
  // bridge test has no window; its page is always shown.)
  if (!sw.bridgeTest) {
    service.connectionControl().setPageShown(!sw.startHidden());
    shell.onWindowShown([&service](bool shown) { service.connectionControl().setPageShown(shown); });
  }

  // 13. The tray follows every state, from now on and once for the stored sign-in.
  service.setOnChange([&](const State& s) { tray::update(shell, s, startFailureNow()); });
  tray::update(shell, service.GetState());

  // 14. Connect by itself at login or after the administrator relaunch, when signed in.
  if (sw.autoConnect() && !store->get().Auth.empty()) {
    shell.onStarted([&] {
      tasks.start("auto-connect", [&](std::stop_token st) {
        // Retried with a growing wait until it connects, the user decides, or the plan or
        // the login is gone: a login item must not give up because the network was late.
        auto failed = [&](const Error& e, std::optional<std::chrono::milliseconds> next) {
          {
            std::lock_guard lock(startMu);
            startFailure = next ? e.text() : std::string();
            startFailureShown = false;
          }
          shell.emitEvent(event::kError, e.text());
          tray::update(shell, service.GetState(), startFailureNow());
        };
        (void)service.connectionControl().ConnectAtStart(st, failed);
        {
          std::lock_guard lock(startMu);
          startFailure.clear();
        }
        tray::update(shell, service.GetState(), {});
      });
    });
  }

  // 15. The update loop and the account loop.
  service.startUpdateLoop();
  service.startAccountLoop();

  // 16. The event loop.
  auto ran = shell.run();
  // Nothing may reach the shell once it goes: a download, the tasks, the page's calls and
  // the account loop end first (their network waits were cut short when quitting began).
  service.updateService().stop();
  tasks.stopAll();
  bridge.stop();
  service.accountSession().stopLoop();
  // A connection that a late page call or tray task made after quitting began goes too.
  service.Disconnect();
  service.setOnChange(nullptr);
  service.setApp(nullptr);
  if (!ran) {
    if (log) log->write(core::LogLevel::Error, "event loop failed: " + ran.error().text());
    std::fprintf(stderr, "tavrel: %s\n", ran.error().text().c_str());
    return 1;
  }
  return 0;
}
