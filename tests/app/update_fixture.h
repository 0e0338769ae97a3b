// A local HTTPS update site (manifest, signatures, archives) with a certificate from a test
// authority made at test time, the same files over plain HTTP on another port, and an
// Updater wired to it with recording hooks.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/endpoints.h"
#include "platform/system.h"
#include "state/events.h"
#include "support/fake_runner.h"
#include "support/local_web_server.h"
#include "support/manual_clock.h"
#include "support/tempdir.h"
#include "support/test_pki.h"
#include "update/updater.h"

namespace tavrel::testing {

inline std::string sha256Hex(const std::string& data) {
  unsigned char d[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

// What the site answers for one path.
struct Served {
  Served(int status = 200, std::string body = "") : status(status), body(std::move(body)) {}
  int status = 200;
  std::string body;
  bool announceLength = true;  // else chunked, with no length
  // Offsets where the server stops and waits at the matching gate before going on.
  std::vector<size_t> pauses;
  // Sends this many bytes, then drops the connection.
  std::optional<size_t> cutAfter;
  // Answers with a redirect there (with `status`).
  std::string location;
};

class UpdateSite {
 public:
  UpdateSite() : pki_(test::makeTestPki({"127.0.0.1"})), server_(pki_.certFile, pki_.keyFile) {
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    server_.start();
    plain_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    plain_.start();
  }
  ~UpdateSite() {
    for (auto& g : gates_) g->open();
    std::error_code ec;
    std::filesystem::remove_all(pki_.dir, ec);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string url(const std::string& path) const { return "https://" + host() + path; }
  std::string plainURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(plain_.port()) + path;
  }
  const std::string& caFile() const { return pki_.caFile; }

  void serve(const std::string& path, Served s) {
    std::lock_guard lock(mu_);
    while (gates_.size() < s.pauses.size()) gates_.push_back(std::make_unique<Gate>());
    files_[path] = std::move(s);
  }
  // The manifest at /update/version.json with this platform's record.
  void manifest(const nlohmann::json& release) {
    serve("/update/version.json", {200, nlohmann::json{{"macos-amd64", release}}.dump()});
  }
  // Opens the wait at the i-th pause; `requested` opens when a paused path is asked for.
  Gate& gate(size_t i) { return *gates_.at(i); }
  Gate requested;
  // Query strings seen per path.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::optional<Served> s;
    {
      std::lock_guard lock(mu_);
      std::string query;
      for (const auto& [k, v] : req.params) query += k + "=" + v + ";";
      seen_.emplace_back(req.path, query + "cache=" + req.get_header_value("Cache-Control"));
      if (auto it = files_.find(req.path); it != files_.end()) s = it->second;
    }
    if (!s) {
      res.status = 404;
      return;
    }
    if (!s->location.empty()) {
      res.set_redirect(s->location, s->status);
      return;
    }
    res.status = s->status;
    if (s->pauses.empty() && !s->cutAfter && s->announceLength) {
      res.set_content(s->body, "application/octet-stream");
      return;
    }
    if (!s->pauses.empty()) requested.open();
    auto body = std::make_shared<std::string>(s->body);
    auto provide = [this, body, s](size_t offset, httplib::DataSink& sink) {
      size_t end = body->size();
      for (size_t i = 0; i < s->pauses.size(); ++i) {
        if (offset == s->pauses[i]) gates_[i]->wait();
        if (offset < s->pauses[i]) end = std::min(end, s->pauses[i]);
      }
      if (s->cutAfter) {
        if (offset >= *s->cutAfter) return false;
        end = std::min(end, *s->cutAfter);
      }
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      return sink.write(body->data() + offset, std::min<size_t>(end - offset, 16384));
    };
    if (s->announceLength) {
      res.set_content_provider(body->size(), "application/octet-stream",
                               [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      res.set_chunked_content_provider("application/octet-stream",
                                       [provide](size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
    }
  }

  test::TestPki pki_;
  LocalWebServer server_;
  LocalWebServer plain_;
  std::mutex mu_;
  std::map<std::string, Served> files_;
  std::vector<std::unique_ptr<Gate>> gates_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// Recording hooks for an Updater.
struct UpdateHooks {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<UpdateProgress> progress;
  std::vector<UpdateInfo> available;
  std::vector<std::string> order;  // "disconnect", privileged lines
  std::promise<void> quitPromise;
  std::shared_future<void> quitted = quitPromise.get_future().share();
  std::function<Status(const std::vector<std::string>&)> privileged = [](const std::vector<std::string>&) {
    return fail("no privileged runner in this test");
  };

  Updater::Hooks hooks() {
    return Updater::Hooks{
        [this](const std::string& name, const EventPayload& p) {
          {
            std::lock_guard lock(mu);
            if (name == event::kUpdateProgress) progress.push_back(std::get<UpdateProgress>(p));
            if (name == event::kUpdateAvailable) available.push_back(std::get<UpdateInfo>(p));
          }
          changed.notify_all();
        },
        [this] {
          std::lock_guard lock(mu);
          order.push_back("disconnect");
        },
        [this] { quitPromise.set_value(); },
        [this](const std::vector<std::string>& lines) {
          {
            std::lock_guard lock(mu);
            for (const auto& l : lines) order.push_back(l);
          }
          return privileged(lines);
        }};
  }
  std::vector<UpdateProgress> events() {
    std::lock_guard lock(mu);
    return progress;
  }
  // Waits until `n` progress events have come; false after a generous bound.
  bool waitForEvents(size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return progress.size() >= n; });
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mu);
    return order;
  }
};

// A pid that belonged to a process that has ended, so the script does not wait for it.
inline pid_t endedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace tavrel::testing
