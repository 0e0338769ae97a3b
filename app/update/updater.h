// Self-update: the periodic and on-demand check against the published manifest, and the
// install: download with a running SHA-256, unpack, and a small script that swaps the
// application bundle once this process has quit.
//
// Lock discipline: `mu_` guards `latest_` and `busy_` only; no network call, tool, event or
// hook runs under it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "error.h"
#include "platform/clock.h"
#include "platform/endpoints.h"
#include "platform/system.h"
#include "platform/tasks.h"
#include "shell/shell.h"
#include "state/records.h"
#include "update/manifest.h"

namespace tavrel {

// Absolute paths of the tools the install runs. Tests point them at stand-ins.
struct UpdateTools {
  std::string ditto = "/usr/bin/ditto";
  std::string xattr = "/usr/bin/xattr";
  std::string sh = "/bin/sh";
  std::string shasum = "/usr/bin/shasum";
};

// The replacement script: waits for `pid` to end, swaps `bundle` for `newBundle` (restoring
// the old one when that fails) and opens the result.
std::string applyUpdateScript(int pid, const std::string& bundle, const std::string& newBundle);
// The same swap for a shell with administrator rights, handed over as text: it copies
// `archive` into a folder of its own, checks the copy against `sha256`, unpacks and installs
// from there, and reopens `bundle` whatever happens.
std::string privilegedUpdateScript(int pid, const std::string& bundle, const std::string& archive,
                                   const std::string& sha256, const UpdateTools& tools);
// The archive's file name for a release version; characters that could leave the work
// folder or mean something to a shell become "_".
std::string archiveName(const std::string& version);

class Updater {
 public:
  static constexpr std::chrono::seconds kFirstCheck{10};
  static constexpr std::chrono::hours kCheckPeriod{6};
  static constexpr std::chrono::milliseconds kProgressSpacing{200};
  static constexpr std::chrono::milliseconds kQuitDelay{500};
  static constexpr std::chrono::minutes kDownloadLimit{30};
  static constexpr size_t kWriteSize = 64 * 1024;

  struct Hooks {
    std::function<void(const std::string&, const EventPayload&)> send;  // a page event
    std::function<void()> disconnect;  // closes the tunnel and restores the system proxy
    std::function<void()> quit;        // quits the application (any thread)
    // Runs shell lines with administrator rights; fails when refused or cancelled.
    std::function<Status(const std::vector<std::string>&)> runPrivileged;
  };
  struct Options {
    std::string caFile;     // the only authority trusted for https; empty: the system's
    std::string publicKey;  // manifest signing key (base64 raw Ed25519); empty: unsigned
    UpdateTools tools;
  };

  Updater(const Endpoints& endpoints, const ProcessFacts& facts, Runner& runner, Clock& clock,
          Hooks hooks, Options options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Fetches the manifest and remembers its release; "检查更新失败，请稍后重试" on failure.
  Result<UpdateInfo> CheckUpdate();
  // Downloads, verifies and hands over the remembered release when it is newer than the
  // running version; the application quits shortly after success. Blocks for the whole
  // download.
  Status InstallUpdate();
  // Unpacks the archive and starts the replacement script. `sha256` is the manifest's
  // digest of the archive, which a swap with administrator rights checks once more.
  Status installDownloaded(const std::string& archive, const std::string& workDir, const std::string& sha256);

  // Checks after kFirstCheck, then every kCheckPeriod, announcing a newer version.
  void startLoop();
  // Stops the loop and a pending quit, and ends a download in progress.
  void stop();

  // TMPDIR (or /tmp) + "/brisel-update".
  std::string workDir() const;

 private:
  Status failWithEvent(const std::string& message);
  Status download(const platformRelease& release, const std::string& workDir, bool workDirOk,
                  const std::string& archive);

  const Endpoints& endpoints_;
  const ProcessFacts& facts_;
  Runner& runner_;
  Clock& clock_;
  Hooks hooks_;
  Options options_;

  std::mutex mu_;
  std::optional<platformRelease> latest_;
  bool busy_ = false;

  std::stop_source stop_;
  // Last member: stopped and joined before the rest goes away.
  BackgroundTasks tasks_;
};

}  // namespace tavrel
