/*
 * Changes the macOS proxy settings through command-line tools started by the runner, and writes
 * the login item. setSystemProxy and clearSystemProxy build a networksetup command list over the
 * enabled services and pass it to applyNetworkCommands, which turns to runPrivileged when a
 * command fails. runPrivileged wraps shell lines in an AppleScript statement for osascript. The
 * launch agent functions keep no state: the presence of the file is the setting.
 */
#include "platform/sysproxy_darwin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "hostport.h"
#include "platform/ownership.h"
#include "platform/quote.h"

namespace tavrel {

namespace {

constexpr const char* kBypass[] = {"localhost",      "127.0.0.1", "10.0.0.0/8",    "172.16.0.0/12",
                                   "192.168.0.0/16", "*.local",   "169.254.0.0/16"};

// The result is a view into `s`, so the text behind it must outlive it.
std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The tool path goes into shell lines bare when it is a plain path (the real ones are).
std::string shellPath(const std::string& path) {
  for (char c : path) {
    // The cast matters: isalnum is undefined for a negative char, which a byte of a non-ASCII path
    // can be.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-')) {
      return shellQuote(path);
    }
  }
  return path;
}

}  // namespace

std::vector<std::string> SystemProxy::networkServices() {
  auto r = runner_.run(tools_.networksetup, {"-listallnetworkservices"});
  // Callers cannot tell a failed listing from one without enabled services; both come back empty.
  if (!r || r->exitCode != 0) return {};
  std::vector<std::string> names;
  std::string_view out = r->out;
  // The tool's first line explains the asterisk and names no service.
  bool header = true;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = trim(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    // An asterisk in front marks a disabled service.
    if (line.empty() || line.front() == '*') continue;
    names.emplace_back(line);
  }
  return names;
}

Status SystemProxy::setSystemProxy(const std::string& listen) {
  auto hp = splitHostPort(listen);
  if (!hp) return fail(hp.error());
  const std::string& h = hp->host;
  const std::string& p = hp->port;
  std::vector<Command> cmds;
  // Seven commands per service, so two services give 14. Host and port come before the switches
  // that turn the proxies on.
  for (const auto& s : networkServices()) {
    cmds.push_back({"-setwebproxy", s, h, p});
    cmds.push_back({"-setsecurewebproxy", s, h, p});
    cmds.push_back({"-setsocksfirewallproxy", s, h, p});
    Command bypass{"-setproxybypassdomains", s};
    // The domains go into one command, because each call replaces the service's whole bypass list.
    bypass.insert(bypass.end(), std::begin(kBypass), std::end(kBypass));
    cmds.push_back(std::move(bypass));
    cmds.push_back({"-setwebproxystate", s, "on"});
    cmds.push_back({"-setsecurewebproxystate", s, "on"});
    cmds.push_back({"-setsocksfirewallproxystate", s, "on"});
  }
  if (cmds.empty()) return fail("没有找到可用的网络");
  return applyNetworkCommands(cmds);
}

Status SystemProxy::clearSystemProxy() {
  std::vector<Command> cmds;
  for (const auto& s : networkServices()) {
    cmds.push_back({"-setwebproxystate", s, "off"});
    cmds.push_back({"-setsecurewebproxystate", s, "off"});
    cmds.push_back({"-setsocksfirewallproxystate", s, "off"});
  }
  // With no service there is nothing to switch off, so this is success, while setSystemProxy
  // reports an error.
  if (cmds.empty()) return {};
  return applyNetworkCommands(cmds);
}

bool SystemProxy::systemProxyIsOurs() {
  auto r = runner_.run(tools_.scutil, {"--proxy"});
  if (!r || r->exitCode != 0) return false;
  // Only the HTTP entries are looked at, and the port is not compared. "HTTPSEnable" does not
  // match the first search, because of its extra S.
  return r->out.find("HTTPEnable : 1") != std::string::npos &&
         r->out.find("HTTPProxy : 127.0.0.1") != std::string::npos;
}

Status SystemProxy::applyNetworkCommands(const std::vector<Command>& commands) {
  bool allOk = true;
  for (const auto& c : commands) {
    auto r = runner_.run(tools_.networksetup, c);
    if (!r || r->exitCode != 0) {
      allOk = false;
      // One refusal is enough to need the dialog. Running the earlier commands again is harmless,
      // as they set the same values.
      break;
    }
  }
  if (allOk) return {};
  // One password dialog for the whole list, the commands that succeeded included.
  std::vector<std::string> lines;
  lines.reserve(commands.size());
  for (const auto& c : commands) {
    std::string line = shellPath(tools_.networksetup);
    // Service names may hold spaces, so each argument is quoted: /usr/sbin/networksetup
    // '-setwebproxystate' 'Wi-Fi' 'off'.
    for (const auto& a : c) line += " " + shellQuote(a);
    lines.push_back(std::move(line));
  }
  return runPrivileged(lines);
}

Status SystemProxy::runPrivileged(const std::vector<std::string>& lines) {
  std::string script;
  for (size_t i = 0; i < lines.size(); ++i) {
    // With ";" a failing line does not stop the next one, and the shell's exit status is that of
    // the last line.
    if (i) script += " ; ";
    script += lines[i];
  }
  const std::string statement = "do shell script " + appleScriptQuote(script) +
                                " with administrator privileges with prompt " +
                                appleScriptQuote(kPrivilegePrompt);
  auto r = runner_.run(tools_.osascript, {"-e", statement});
  if (!r) return fail(r.error().text() + ": ");
  if (r->exitCode == 0) return {};
  const std::string output = r->out + r->err;
  // AppleScript's error number for a dialog the user cancelled.
  if (output.find("-128") != std::string::npos) return fail("已取消授权");
  return fail("exit status " + std::to_string(r->exitCode) + ": " + std::string(trim(output)));
}

std::string launchAgentPath(const ProcessFacts& facts) {
  return facts.home.value_or("") + "/Library/LaunchAgents/com.brisel.vpn.plist";
}

bool autostartEnabled(const ProcessFacts& facts) {
  // Without a home launchAgentPath would name the system-wide /Library/LaunchAgents, whose content
  // says nothing about this user.
  if (!facts.home) return false;
  struct stat st {};
  return ::stat(launchAgentPath(facts).c_str(), &st) == 0;
}

std::string launchAgentPlist(const std::string& programPath) {
  // Escaped so that a path holding "&" or "<" still gives a file the system can read.
  std::string path;
  for (char c : programPath) {
    switch (c) {
      case '&': path += "&amp;"; break;
      case '<': path += "&lt;"; break;
      case '>': path += "&gt;"; break;
      default: path += c;
    }
  }
  // The label matches the file name in launchAgentPath. RunAtLoad makes launchd start the program
  // as soon as the agent is loaded, which happens at login.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key><string>com.brisel.vpn</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array><string>" +
         path +
         "</string><string>--autostart</string></array>\n"
         "    <key>RunAtLoad</key><true/>\n"
         "    <key>ProcessType</key><string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

Status setAutostart(const ProcessFacts& facts, bool on) {
  // Without a home the path would fall into the system's own folder.
  if (!facts.home) return on ? fail("没有找到用户主目录") : Status{};
  const std::string path = launchAgentPath(facts);
  // Removal comes before the check of ownPath, so the login item can be switched off even when the
  // program's path is unknown.
  if (!on) return removeUserFile(path, facts.home);
  if (!facts.ownPath) return fail(facts.ownPath.error());
  return writeUserFile(path, launchAgentPlist(*facts.ownPath), 0644, facts.home);
}

}  // namespace tavrel
