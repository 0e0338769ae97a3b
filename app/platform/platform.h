// The system integration the service sees: the system proxy, commands run with
// administrator rights, the relaunch with the rights TUN needs, and the login item. One
// implementation per desktop platform; the program takes its own platform's, tests pick one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "platform/system.h"

namespace tavrel {

class Platform {
 public:
  virtual ~Platform() = default;

  // "darwin" or "linux": tells the page which wording to use.
  virtual std::string name() const = 0;
  // The process may open the TUN device and set its routes (itself, or through the helper).
  virtual bool isAdmin() const = 0;
  // The TUN helper the core should ask for the device and routes; empty when the process
  // holds the right itself (or the platform has no helper).
  virtual std::string tunHelper() const { return {}; }

  // Points the system's HTTP, HTTPS and SOCKS proxies at `listen` (host:port).
  virtual Status setSystemProxy(const std::string& listen) = 0;
  // Switches the system proxy off; hosts and ports stay.
  virtual Status clearSystemProxy() = 0;
  // The system proxy is on and points at the loopback address.
  virtual bool systemProxyIsOurs() = 0;
  // Runs shell lines, joined with " ; ", with administrator rights behind the system's
  // password dialog. A cancelled dialog gives "已取消授权".
  virtual Status runPrivileged(const std::vector<std::string>& lines) = 0;

  // Starts a new copy of the program with the rights TUN needs; it waits for this process
  // to end and connects at once when `connect` is set. This process goes on untouched.
  virtual Status relaunchAsAdmin(bool connect) = 0;

  // The login item's file.
  virtual std::string launchAgentPath() const = 0;
  // The login item exists; looked up anew on every call.
  virtual bool autostartEnabled() const = 0;
  virtual Status setAutostart(bool on) = 0;
};

// Absolute paths of the macOS system tools. Tests point them at stand-ins.
struct DarwinTools {
  std::string networksetup = "/usr/sbin/networksetup";
  std::string scutil = "/usr/sbin/scutil";
  std::string osascript = "/usr/bin/osascript";
};

// Absolute paths of the Linux desktop tools.
struct LinuxTools {
  std::string gsettings = "/usr/bin/gsettings";
  std::string kwriteconfig5 = "/usr/bin/kwriteconfig5";
  std::string kwriteconfig6 = "/usr/bin/kwriteconfig6";
  std::string kreadconfig5 = "/usr/bin/kreadconfig5";
  std::string kreadconfig6 = "/usr/bin/kreadconfig6";
  std::string dbusSend = "/usr/bin/dbus-send";
  std::string pkexec = "/usr/bin/pkexec";
  std::string setcap = "/usr/sbin/setcap";
  std::string install = "/usr/bin/install";
  std::string sh = "/bin/sh";
  // Where a usable TUN helper is looked for: the package's, then the one installed on demand
  // (the last entry, where relaunchAsAdmin puts it).
  std::vector<std::string> tunHelpers = {"/usr/lib/tavrel/tavrel-tun-helper",
                                         "/usr/local/lib/tavrel/tavrel-tun-helper"};
  // The helper's polkit action, installed with an on-demand helper (the package has its own).
  std::string polkitAction = "/usr/share/polkit-1/actions/com.tavrel.tun.policy";
};

// Both platforms are built everywhere (the Mac's is checked through the runner on Linux);
// the Linux one only where its files are built.
std::unique_ptr<Platform> darwinPlatform(Runner& runner, ProcessFacts facts, DarwinTools tools = {});
std::unique_ptr<Platform> linuxPlatform(Runner& runner, ProcessFacts facts, LinuxTools tools = {});
// The platform this program was built for.
std::unique_ptr<Platform> nativePlatform(Runner& runner, const ProcessFacts& facts);

}  // namespace tavrel
