#include "state/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/ownership.h"

namespace tavrel {

namespace {

using nlohmann::ordered_json;

// Copies a member when it has the right type; anything else leaves the zero value.
template <class T>
void take(const nlohmann::json& j, const char* key, T& into) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) into = it->get<bool>();
  } else {
    if (it->is_string()) into = it->get<std::string>();
  }
}

// What is kept of the account: entries of the wrong shape are skipped, not fatal.
KeptAccount decodeKept(const nlohmann::json& j) {
  KeptAccount k;
  if (!j.is_object()) return k;
  if (auto nodes = j.find("nodes"); nodes != j.end() && nodes->is_array()) {
    for (const auto& n : *nodes) {
      if (!n.is_object()) continue;
      Node node;
      take(n, "name", node.Name);
      take(n, "host", node.Host);
      take(n, "port", node.Port);
      take(n, "auth", node.Auth);
      take(n, "sni", node.SNI);
      take(n, "insecure", node.Insecure);
      take(n, "pin", node.PinSHA);
      if (!node.Host.empty()) k.Nodes.push_back(std::move(node));
    }
  }
  if (auto plan = j.find("plan"); plan != j.end() && plan->is_object()) {
    auto num = [&](const char* key, int64_t& into) {
      auto it = plan->find(key);
      if (it != plan->end() && it->is_number_integer()) into = it->get<int64_t>();
    };
    k.HasPlan = true;
    take(*plan, "hasPlan", k.Plan.HasPlan);
    take(*plan, "planName", k.Plan.PlanName);
    num("used", k.Plan.Used);
    num("total", k.Plan.Total);
    num("expiredAt", k.Plan.ExpiredAt);
    num("resetDay", k.Plan.ResetDay);
  }
  return k;
}

Settings decodeSettings(const std::string& text) {
  Settings s;
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return s;  // malformed: start from empty settings
  take(j, "email", s.Email);
  take(j, "auth", s.Auth);
  take(j, "node", s.Node);
  take(j, "mode", s.Mode);
  take(j, "proxySet", s.ProxySet);
  take(j, "tun", s.TUN);
  if (auto it = j.find("lastGood"); it != j.end()) s.Kept = decodeKept(*it);
  return s;
}

// A name for the next version of the settings file beside it, unused so far as the
// exclusive create decides.
std::string storeTempName(const std::string& base) {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  return base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(seed) + "-" + std::to_string(++counter);
}

bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string encodeSettings(const Settings& s) {
  ordered_json j;
  j["email"] = s.Email;
  j["auth"] = s.Auth;
  j["node"] = s.Node;
  j["mode"] = s.Mode;
  j["proxySet"] = s.ProxySet;
  j["tun"] = s.TUN;
  if (!s.Kept.empty()) {
    ordered_json& kept = j["lastGood"];
    kept["nodes"] = ordered_json::array();
    for (const auto& n : s.Kept.Nodes) {
      kept["nodes"].push_back(ordered_json{{"name", n.Name},
                                           {"host", n.Host},
                                           {"port", n.Port},
                                           {"auth", n.Auth},
                                           {"sni", n.SNI},
                                           {"insecure", n.Insecure},
                                           {"pin", n.PinSHA}});
    }
    if (s.Kept.HasPlan) kept["plan"] = s.Kept.Plan;
  }
  // Replacing is a last guard: text from outside is made valid UTF-8 where it enters, and
  // a settings write must never throw.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::unique_ptr<Store> Store::open(const ProcessFacts& facts) {
  return openIn(facts.userConfigDir().value_or(".") + "/korvane", facts.home);
}

std::unique_ptr<Store> Store::openIn(const std::string& dir, std::optional<std::string> home) {
  // Failures surface later as failed writes, which are ignored.
  if (auto fd = openUserDir(dir, 0700, home)) ::close(*fd);
  std::unique_ptr<Store> st(new Store(dir + "/settings.json"));
  st->dir_ = dir;
  st->home_ = std::move(home);
  std::ifstream in(st->path_, std::ios::binary);
  if (in) {
    std::stringstream buf;
    buf << in.rdbuf();
    st->s_ = decodeSettings(buf.str());
  }
  if (st->s_.Mode.empty()) st->s_.Mode = "smart";
  return st;
}

Settings Store::get() const {
  std::lock_guard lock(mu_);
  return s_;
}

void Store::update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  change(s_);
  writeLocked();
}

// Writes a temporary file beside the settings file and renames it over the old one, so a
// crash mid-write never leaves a torn or empty file (the sign-in token lives here). All of it
// happens relative to the folder as reached without links when running as root.
void Store::writeLocked() {
  const std::string data = encodeSettings(s_);
  auto dir = openUserDir(dir_, 0700, home_);
  if (!dir) return;
  const int dfd = *dir;
  const std::string name = "settings.json";
  mode_t mode = 0600;
  struct stat old {};
  const bool existed = ::fstatat(dfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = storeTempName(name);
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    ::close(dfd);
    return;
  }
  // The replace must not hand the user's file to root: it keeps the old file's owner, or
  // takes the folder's.
  if (::geteuid() == 0) {
    struct stat folder {};
    if (existed) {
      (void)::fchown(fd, old.st_uid, old.st_gid);
    } else if (::fstat(dfd, &folder) == 0) {
      (void)::fchown(fd, folder.st_uid, folder.st_gid);
    }
  }
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && beforeReplace_ && !beforeReplace_()) {  // simulated crash: leave the debris
    ::close(dfd);
    return;
  }
  if (!ok || ::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    ::unlinkat(dfd, tmp.c_str(), 0);
    ::close(dfd);
    return;
  }
  // Make the rename itself durable.
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace tavrel
