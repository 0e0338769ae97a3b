/*
 * Sets the GNOME and KDE proxy settings by running their command-line tools, and writes the
 * autostart entry. The constructor decides from the desktop name and KDE version which tools
 * apply. gnomeSet and kdeSet only build command lists; runAll runs a list in order up to the first
 * failure, and a KDE session is then told to reread its settings. systemProxyIsOurs reads the same
 * keys back, so its comparisons must match what the two builders write.
 */
#include "platform/sysproxy_linux.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostport.h"
#include "platform/ownership.h"
#include "platform/sysproxy_darwin.h"

namespace tavrel {

namespace {

// Despite its name the list also fills KDE's NoProxyFor in kdeSet.
constexpr const char* kGnomeBypass[] = {"localhost",      "127.0.0.1", "10.0.0.0/8",    "172.16.0.0/12",
                                   "192.168.0.0/16", "*.local",   "169.254.0.0/16"};
constexpr const char* kGnome = "org.gnome.system.proxy";
constexpr const char* kKdeGroup = "Proxy Settings";

std::string trimmed(const std::string& s) {
  const auto* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is returned.
std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

// gsettings parses a value as GVariant text, where a string stands in quotes: it's becomes
// 'it\'s'.
std::string gvariantQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

LinuxProxy::LinuxProxy(Runner& runner, LinuxTools tools, const std::string& desktop, const std::string& kdeVersion)
    : runner_(runner), tools_(std::move(tools)), kde_(desktop.find("KDE") != std::string::npos) {
  // Any version other than "6", an empty one included, selects the version 5 tools.
  const bool six = kdeVersion == "6";
  kwrite_ = six ? tools_.kwriteconfig6 : tools_.kwriteconfig5;
  kread_ = six ? tools_.kreadconfig6 : tools_.kreadconfig5;
}

// Eight calls: host and port for three schemes, the ignore list and the mode. The port is a number
// and goes in bare, while the host is a string and needs GVariant quotes.
std::vector<LinuxProxy::Call> LinuxProxy::gnomeSet(const std::string& host, const std::string& port) const {
  const std::string& g = tools_.gsettings;
  std::vector<Call> calls;
  for (const char* scheme : {"http", "https", "socks"}) {
    const std::string schema = std::string(kGnome) + "." + scheme;
    calls.push_back({g, "set", schema, "host", gvariantQuote(host)});
    calls.push_back({g, "set", schema, "port", port});
  }
  std::string ignore = "[";
  for (const char* b : kGnomeBypass) ignore += (ignore.size() > 1 ? ", " : "") + gvariantQuote(b);
  calls.push_back({g, "set", kGnome, "ignore-hosts", ignore + "]"});
  // Last, so that programs that follow the mode see the hosts already in place.
  calls.push_back({g, "set", kGnome, "mode", "'manual'"});
  return calls;
}

std::vector<LinuxProxy::Call> LinuxProxy::kdeSet(const std::string& host, const std::string& port) const {
  auto key = [&](const std::string& k, const std::string& v) -> Call {
    return {kwrite_, "--file", "kioslaverc", "--group", kKdeGroup, "--key", k, v};
  };
  std::string noProxy;
  for (const char* b : kGnomeBypass) noProxy += (noProxy.empty() ? "" : ",") + std::string(b);
  // KDE writes a proxy as "scheme://host port".
  return {key("httpProxy", "http://" + host + " " + port), key("httpsProxy", "http://" + host + " " + port),
          key("socksProxy", "socks://" + host + " " + port), key("NoProxyFor", noProxy), key("ProxyType", "1")};
}

// The first element of a call is the program and the rest its arguments, so a call must not be
// empty. Calls made before a failure stay in effect.
Status LinuxProxy::runAll(const std::vector<Call>& calls) {
  for (const auto& c : calls) {
    auto r = runner_.run(c.front(), std::vector<std::string>(c.begin() + 1, c.end()));
    if (!r) return fail(r.error());
    if (r->exitCode != 0) {
      return fail(baseName(c.front()) + ": exit status " + std::to_string(r->exitCode) + ": " + trimmed(r->err));
    }
  }
  return {};
}

Status LinuxProxy::setSystemProxy(const std::string& listen) {
  auto hp = splitHostPort(listen);
  if (!hp) return fail(hp.error());
  std::vector<Call> calls;
  // A KDE session without the GNOME tools still has its own settings to set.
  if (!kde_ || ::access(tools_.gsettings.c_str(), X_OK) == 0) calls = gnomeSet(hp->host, hp->port);
  if (kde_) {
    auto k = kdeSet(hp->host, hp->port);
    // The GNOME calls stay in front, so a failure among them ends runAll before the KDE keys are
    // written.
    calls.insert(calls.end(), k.begin(), k.end());
  }
  auto st = runAll(calls);
  // Sent even after a failure, because some of the keys may have been written by then.
  if (kde_) notifyKde();
  return st;
}

Status LinuxProxy::clearSystemProxy() {
  std::vector<Call> calls;
  // The same condition as in setSystemProxy, so that the settings written there are the ones
  // switched off here.
  if (!kde_ || ::access(tools_.gsettings.c_str(), X_OK) == 0) {
    calls.push_back({tools_.gsettings, "set", kGnome, "mode", "'none'"});
  }
  if (kde_) calls.push_back({kwrite_, "--file", "kioslaverc", "--group", kKdeGroup, "--key", "ProxyType", "0"});
  auto st = runAll(calls);
  if (kde_) notifyKde();
  return st;
}

// A failed command reads as an empty value. The callers compare with non-empty text, so a missing
// tool counts as "not ours".
std::string LinuxProxy::read(const Call& call) {
  auto r = runner_.run(call.front(), std::vector<std::string>(call.begin() + 1, call.end()));
  if (!r || r->exitCode != 0) return {};
  return trimmed(r->out);
}

bool LinuxProxy::systemProxyIsOurs() {
  const std::string& g = tools_.gsettings;
  // gsettings prints strings with their quotes, so these belong to the compared text.
  if (read({g, "get", kGnome, "mode"}) == "'manual'" &&
      read({g, "get", std::string(kGnome) + ".http", "host"}) == "'127.0.0.1'") {
    return true;
  }
  if (!kde_) return false;
  auto kdeKey = [&](const std::string& k) {
    return read({kread_, "--file", "kioslaverc", "--group", kKdeGroup, "--key", k});
  };
  const std::string http = kdeKey("httpProxy");
  return kdeKey("ProxyType") == "1" && (http.starts_with("http://127.0.0.1 ") || http.starts_with("http://127.0.0.1:"));
}

// KDE programs reread their proxy settings when told; a failure only delays that.
void LinuxProxy::notifyKde() {
  (void)runner_.run(tools_.dbusSend,
                    {"--type=signal", "/KIO/Scheduler", "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
}

Status LinuxProxy::runPrivileged(const std::vector<std::string>& lines) {
  std::string script;
  // The script reaches sh as a single argument, so it needs no further quoting here, but words
  // inside a line must already be quoted by the caller. The exit status is that of the last line.
  for (size_t i = 0; i < lines.size(); ++i) script += (i ? " ; " : "") + lines[i];
  auto r = runner_.run(tools_.pkexec, {tools_.sh, "-c", script});
  if (!r) return fail(r.error().text() + ": ");
  if (r->exitCode == 0) return {};
  // pkexec's status when the user dismissed the authentication dialog.
  if (r->exitCode == 126) return fail("已取消授权");
  return fail("exit status " + std::to_string(r->exitCode) + ": " + trimmed(r->out + r->err));
}

// Without a config folder this yields "/autostart/tavrel.desktop", so setAutostartEntry checks for
// the folder first.
std::string autostartEntryPath(const ProcessFacts& facts) {
  return facts.userConfigDir().value_or("") + "/autostart/tavrel.desktop";
}

std::string autostartEntry(const std::string& programPath) {
  // Exec quoting: inside double quotes, '"', '`', '$' and '\' take a backslash; then the
  // value's own escapes double every backslash, and '%' (field codes) is doubled.
  std::string quoted = "\"";
  for (char c : programPath) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  // The second pass has to follow the quoting, because a reader undoes the two in reverse order. A
  // path /opt/a$b is first "/opt/a\$b" and then "/opt/a\\$b"; a path with 5% ends up with 5%%.
  for (char c : quoted) {
    switch (c) {
      case '\\': exec += "\\\\"; break;
      case '\n': exec += "\\n"; break;
      case '\t': exec += "\\t"; break;
      case '\r': exec += "\\r"; break;
      case '%': exec += "%%"; break;
      default: exec += c;
    }
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavrel\n"
         "Exec=" + exec + " --autostart\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status setAutostartEntry(const ProcessFacts& facts, bool on) {
  // Without a config folder there is no entry to remove, so switching off succeeds while switching
  // on fails.
  if (!facts.userConfigDir()) return on ? fail("没有找到用户主目录") : Status{};
  const std::string path = autostartEntryPath(facts);
  if (!on) return removeUserFile(path, facts.home);
  if (!facts.ownPath) return fail(facts.ownPath.error());
  // The home folder is where openUserDir starts its walk. An absolute config folder outside it is
  // walked from "/" instead.
  return writeUserFile(path, autostartEntry(*facts.ownPath), 0644, facts.home);
}

}  // namespace tavrel
