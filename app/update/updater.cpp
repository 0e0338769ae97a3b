#include "update/updater.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "account/httpclient.h"
#include "platform/bundle.h"
#include "platform/quote.h"
#include "buildconfig.h"
#include "state/events.h"
#include "text.h"
#include "update/version.h"

namespace tavrel {

namespace {

namespace fs = std::filesystem;

std::string lowerHex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += {digits[p[i] >> 4], digits[p[i] & 15]};
  return out;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The work folder, made with its missing parents. Each folder made here, and the work
// folder itself, is used only when it is a real folder of this user that nobody else may
// write to: a shared temporary folder must not let another user swap the archive or the
// script under us, neither in the work folder nor by renaming a folder on the way to it.
bool prepareWorkDir(const std::string& dir, uid_t euid) {
  auto ownPrivate = [euid](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == euid &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  std::vector<std::string> missing;
  for (std::string at = dir; at.size() > 1 && at != "."; at = parentOf(at)) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return false;
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (!ownPrivate(*it)) return false;
  }
  return ownPrivate(dir);
}

bool writeText(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Sha256 {
  gnutls_hash_hd_t h = nullptr;
  Sha256() {
    if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) < 0) h = nullptr;
  }
  ~Sha256() {
    if (h) gnutls_hash_deinit(h, nullptr);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view d) {
    if (h) gnutls_hash(h, d.data(), d.size());
  }
  // 64 lowercase hex digits; empty when the hash could not be made (never matches).
  std::string hex() {
    if (!h) return "";
    unsigned char out[32];
    gnutls_hash_deinit(h, out);
    h = nullptr;
    return lowerHex(out, sizeof out);
  }
};

class FileGuard {
 public:
  ~FileGuard() { close(); }
  int fd = -1;
  bool close() {
    if (fd < 0) return true;
    const bool ok = ::close(fd) == 0;
    fd = -1;
    return ok;
  }
};

}  // namespace

namespace {

std::string updateWaitLines(int pid) {
  return "pid=" + std::to_string(pid) + "\n" +
         "for i in $(seq 1 50); do kill -0 $pid 2>/dev/null || break; sleep 0.2; done\n";
}

// Rolls back only when the new copy did not arrive. The live bundle is moved aside only when
// nothing is in the way (mv would move it into a leftover ".old" folder), and a ".old" that
// cannot be removed stays behind while the new version runs.
std::string updateSwapLines(const std::string& b, const std::string& n, const std::string& ditto) {
  return "rm -rf " + b + ".old\n" + "if [ ! -e " + b + ".old ] && mv " + b + " " + b + ".old; then if " + ditto + " " +
         n + " " + b + "; then rm -rf " + b + ".old; else rm -rf " + b + "; mv " + b + ".old " + b + "; fi; fi\n";
}

}  // namespace

std::string applyUpdateScript(int pid, const std::string& bundle, const std::string& newBundle) {
  const std::string b = shellQuote(bundle);
  return "\n" + updateWaitLines(pid) + updateSwapLines(b, shellQuote(newBundle), "ditto") + "open " + b + "\n";
}

std::string privilegedUpdateScript(int pid, const std::string& bundle, const std::string& archive,
                                   const std::string& sha256, const UpdateTools& tools) {
  std::string digest;
  for (unsigned char c : sha256) digest += static_cast<char>(std::tolower(c));
  const std::string b = shellQuote(bundle);
  const std::string ditto = shellQuote(tools.ditto);
  // Root installs only from its own copy, in a folder only root can enter, checked there
  // against the manifest's digest: the user's archive is read once, nothing else of the
  // user's is used. Whatever fails, the old process is awaited and the bundle reopened.
  std::string s = "export LC_ALL=C\n";
  s += "n=\n";
  s += "w=$(mktemp -d /tmp/brisel-root.XXXXXX) || w=\n";
  s += "if [ -n \"$w\" ] && cat < " + shellQuote(archive) + " > \"$w/update.zip\" && [ \"$(" +
       shellQuote(tools.shasum) + " -a 256 < \"$w/update.zip\" | cut -c1-64)\" = " + shellQuote(digest) +
       " ] && mkdir \"$w/stage\" && " + ditto + " -x -k \"$w/update.zip\" \"$w/stage\" >/dev/null 2>&1; then\n";
  s += "for a in \"$w\"/stage/*.app; do if [ -d \"$a\" ] && [ ! -L \"$a\" ]; then n=$a; break; fi; done\n";
  s += "fi\n";
  s += "if [ -n \"$n\" ]; then " + shellQuote(tools.xattr) + " -dr com.apple.quarantine \"$n\" >/dev/null 2>&1; fi\n";
  s += updateWaitLines(pid);
  s += "if [ -n \"$n\" ]; then\n" + updateSwapLines(b, "\"$n\"", ditto) + "fi\n";
  s += "if [ -n \"$w\" ]; then rm -rf \"$w\"; fi\n";
  s += "open " + b + "\n";
  return s;
}

std::string archiveName(const std::string& version) {
  std::string safe;
  for (unsigned char c : version) {
    safe += (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '+') ? static_cast<char>(c) : '_';
  }
  return "BriselVPN-" + safe + ".zip";
}

Updater::Updater(const Endpoints& endpoints, const ProcessFacts& facts, Runner& runner, Clock& clock,
                 Hooks hooks, Options options)
    : endpoints_(endpoints),
      facts_(facts),
      runner_(runner),
      clock_(clock),
      hooks_(std::move(hooks)),
      options_(std::move(options)) {}

Updater::~Updater() { stop(); }

void Updater::stop() {
  stop_.request_stop();
  tasks_.stopAll();
}

std::string Updater::workDir() const {
  std::string tmp = facts_.tmpDir.empty() ? "/tmp" : facts_.tmpDir;
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  return tmp + "/brisel-update";
}

Result<UpdateInfo> Updater::CheckUpdate() {
  // No plain-http hop may supply the manifest or the archive; stop() ends a check under way
  // as well as a download: quitting waits for neither.
  const httpClient http(httpClient::kDefaultTimeout, options_.caFile, /*keepHttps=*/true, stop_.get_token());
  auto release = fetchManifest(ManifestSource{http, endpoints_.manifestURLs, options_.publicKey}, clock_);
  if (!release) return fail("检查更新失败，请稍后重试");
  {
    std::lock_guard lock(mu_);
    latest_ = *release;
  }
  UpdateInfo info;
  info.Current = build::kVersion;
  info.Version = release->Version;
  info.Notes = release->Notes;
  info.Size = release->Size;
  info.Available = compareVersion(info.Current, release->Version) < 0;
  info.Force = info.Available && !release->MinVersion.empty() &&
               compareVersion(info.Current, release->MinVersion) < 0;
  return info;
}

void Updater::startLoop() {
  tasks_.start("update-check", [this](std::stop_token st) {
    if (!clock_.sleepFor(st, kFirstCheck)) return;
    do {
      // A failed check stays silent; the next one comes at the usual time. Nothing may end
      // the loop's thread by exception.
      try {
        if (auto info = CheckUpdate(); info && info->Available && hooks_.send) {
          hooks_.send(event::kUpdateAvailable, *info);
        }
      } catch (...) {
      }
    } while (clock_.sleepFor(st, kCheckPeriod));
  });
}

Status Updater::failWithEvent(const std::string& message) {
  if (hooks_.send) hooks_.send(event::kUpdateProgress, UpdateProgress{0, 0, "error", message});
  return fail(message);
}

Status Updater::InstallUpdate() {
  platformRelease release;
  {
    std::lock_guard lock(mu_);
    if (busy_) return fail("正在下载更新，请稍候");
    if (!latest_) return fail("请先检查更新");
    // A rolled-back server or a replayed old manifest (its signature carries no date) must
    // not take the user back to an older version.
    if (compareVersion(build::kVersion, latest_->Version) >= 0) return fail("已是最新版本，无需更新");
    release = *latest_;
    busy_ = true;
  }
  struct ClearBusy {
    Updater* u;
    ~ClearBusy() {
      std::lock_guard lock(u->mu_);
      u->busy_ = false;
    }
  } clearBusy{this};

  if (!allowedUpdateURL(release.URL, endpoints_.updateHosts)) return fail("更新地址无效");
  if (release.SHA256.size() != 64) return fail("更新信息缺少校验码");
  const std::string work = workDir();
  // A refused folder is reported only when the archive would be written into it.
  const bool workOk = prepareWorkDir(work, facts_.euid);
  const std::string archive = work + "/" + archiveName(release.Version);
  return download(release, work, workOk, archive);
}

Status Updater::download(const platformRelease& release, const std::string& work, bool workOk,
                         const std::string& archive) {
  FileGuard file;
  bool created = false;
  auto create = [&]() -> std::expected<void, std::string> {
    if (!workOk) return std::unexpected("无法保存安装包");
    file.fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (file.fd < 0) return std::unexpected("无法保存安装包");
    created = true;
    return {};
  };

  Sha256 digest;
  std::string pending;  // written in kWriteSize pieces
  pending.reserve(kWriteSize);
  int64_t expected = release.Size;
  const Clock::time_point start = clock_.now();
  Clock::time_point lastEvent = start;

  HttpDownload d;
  d.url = release.URL;
  d.cancel = stop_.get_token();
  d.sink = [&](std::string_view piece) -> std::expected<void, std::string> {
    if (!created) {
      if (auto ok = create(); !ok) return ok;
    }
    if (clock_.now() - start > kDownloadLimit) return std::unexpected("下载中断，请重试");
    digest.add(piece);
    while (!piece.empty()) {
      const size_t take = std::min(piece.size(), kWriteSize - pending.size());
      pending.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (pending.size() == kWriteSize) {
        if (!writeText(file.fd, pending)) return std::unexpected("保存安装包失败");
        pending.clear();
      }
    }
    return {};
  };
  d.progress = [&](uint64_t received, std::optional<uint64_t> total) {
    if (total && *total > 0) expected = static_cast<int64_t>(*total);
    const auto now = clock_.now();
    if (now - lastEvent > kProgressSpacing) {
      lastEvent = now;
      if (hooks_.send) {
        hooks_.send(event::kUpdateProgress,
                    UpdateProgress{static_cast<int64_t>(received), expected, "downloading", ""});
      }
    }
  };

  const httpClient http(std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadLimit), options_.caFile,
                        /*keepHttps=*/true);
  auto res = http.download(d);
  if (!res) {
    switch (res.error().kind) {
      case HttpError::Kind::Sink:
        return failWithEvent(res.error().text);
      case HttpError::Kind::Transport:
      case HttpError::Kind::Cancelled:
      case HttpError::Kind::TooLarge:
        // Once the body has begun, a failure is an interrupted download.
        if (created) return failWithEvent("下载中断，请重试");
        return failWithEvent("下载失败，请检查网络");
      case HttpError::Kind::BadRequest:
        return failWithEvent("下载失败，请检查网络");
    }
  }
  if (res->status != 200) return failWithEvent("下载失败（" + std::to_string(res->status) + "）");
  if (!created) {
    if (auto ok = create(); !ok) return failWithEvent(ok.error());
  }
  if (!writeText(file.fd, pending)) return failWithEvent("保存安装包失败");
  if (!file.close()) return failWithEvent("保存安装包失败");
  const auto count = static_cast<int64_t>(res->bytes);
  if (hooks_.send) hooks_.send(event::kUpdateProgress, UpdateProgress{count, expected, "verifying", ""});

  // Only the digest decides; the byte count is never compared with the announced size.
  if (!equalIgnoringCase(digest.hex(), release.SHA256)) {
    ::unlink(archive.c_str());
    return failWithEvent("安装包校验失败，已取消更新");
  }
  if (hooks_.send) hooks_.send(event::kUpdateProgress, UpdateProgress{count, expected, "installing", ""});
  if (auto ok = installDownloaded(archive, work, release.SHA256); !ok) return failWithEvent(ok.error().text());
  return {};
}

Status Updater::installDownloaded(const std::string& archive, const std::string& work, const std::string& sha256) {
  auto bundle = appBundlePath(facts_);
  if (!bundle) return fail(bundle.error());

  const std::string stage = work + "/stage";
  std::error_code ec;
  fs::remove_all(stage, ec);
  ::mkdir(stage.c_str(), 0755);

  auto unpack = runner_.run(options_.tools.ditto, {"-x", "-k", archive, stage});
  if (!unpack) return fail("解压更新包失败：" + std::string(trimSpace(unpack.error().text())));
  if (unpack->exitCode != 0) {
    return fail("解压更新包失败：" + validUtf8(trimSpace(unpack->out + unpack->err)));
  }

  std::vector<std::string> apps;
  for (const auto& entry : fs::directory_iterator(stage, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".app")) apps.push_back(name);
  }
  if (apps.empty()) return fail("更新包内容不正确");
  std::sort(apps.begin(), apps.end());
  const std::string newBundle = stage + "/" + apps.front();

  // The quarantine mark would stop the new bundle from opening; clearing it may fail harmlessly.
  (void)runner_.run(options_.tools.xattr, {"-dr", "com.apple.quarantine", newBundle});

  // The tunnel goes and the system proxy is restored before anything is replaced.
  if (hooks_.disconnect) hooks_.disconnect();

  // Whether the bundle's folder takes a new file decides if the swap needs an administrator.
  std::string probe = parentOf(*bundle) + "/.brisel-wXXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    const std::string script = work + "/apply-update.sh";
    {
      FileGuard f;
      f.fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
      if (f.fd < 0 || ::fchmod(f.fd, 0755) != 0 ||
          !writeText(f.fd, applyUpdateScript(facts_.pid, *bundle, newBundle)) || !f.close()) {
        return fail("无法准备更新");
      }
    }
    const std::string line = "nohup /bin/sh " + shellQuote(script) + " >/dev/null 2>&1 &";
    auto r = runner_.run(options_.tools.sh, {"-c", line});
    if (!r || r->exitCode != 0) return fail("无法启动更新程序");
  } else {
    // No file of the user's is run as root: the script goes as text, and it installs only
    // what it has verified in its own folder.
    const std::string line = "nohup /bin/sh -c " +
                             shellQuote(privilegedUpdateScript(facts_.pid, *bundle, archive, sha256, options_.tools)) +
                             " sh >/dev/null 2>&1 &";
    if (!hooks_.runPrivileged || !hooks_.runPrivileged({line})) return fail("没有获得授权，更新已取消");
  }

  tasks_.start("update-quit", [this](std::stop_token st) {
    if (clock_.sleepFor(st, kQuitDelay) && hooks_.quit) hooks_.quit();
  });
  return {};
}

}  // namespace tavrel
