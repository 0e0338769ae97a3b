// Shared set-up of the account tests: the local account service, and a service object with
// a recording shell, a store in a temporary folder and a fake home.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "devservice/devservice.h"
#include "service.h"
#include "support/eventually.h"
#include "support/fake_runner.h"
#include "support/fake_shell.h"
#include "support/manual_clock.h"
#include "support/tempdir.h"

namespace tavrel::testing {

inline std::unique_ptr<dev::DevService> startDevService() {
  auto svc = dev::DevService::start();
  if (!svc) throw std::runtime_error("the dev service could not listen");
  return svc;
}

// A loopback port that takes connections (the kernel completes them) and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }
  // Whether anyone has connected since the last call.
  bool connected() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An AppService wired to a local account service. Members are destroyed in reverse order,
// so the service (and its account loop) ends before what it uses.
struct AccountFixture : ::testing::Test {
  static constexpr const char* kEmail = "me@example.test";
  static constexpr const char* kPassword = "pw";
  static constexpr const char* kToken = "token-1";

  TempDir dir;
  std::unique_ptr<dev::DevService> dev = startDevService();
  std::unique_ptr<Store> store = Store::openIn(dir / "korvane");
  FakeRunner runner;
  EventTable events;
  FakeShell shell{events};
  ManualClock clock;
  std::unique_ptr<AppService> svc;

  void SetUp() override {
    AppService::registerEvents(events);
    ProcessFacts f;
    f.euid = 501;
    f.pid = 4242;
    f.home = dir / "home";
    f.tmpDir = dir.path();
    svc = std::make_unique<AppService>(*store, f, Endpoints::forOrigin(dev->origin(), "w.invalid"),
                                       runner, clock, nullptr, darwinPlatform(runner, f));
    svc->setApp(&shell);
    dev->setAccount(kEmail, kPassword, kToken);
  }

  void setClock(int64_t now) { clock.setUnix(now); }
  AccountSession& session() { return svc->accountSession(); }

  void signIn(const std::string& token = kToken) {
    store->update([&](Settings& s) {
      s.Email = kEmail;
      s.Auth = token;
    });
  }
};

}  // namespace tavrel::testing
