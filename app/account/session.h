// The account session: sign-in and sign-out, the plan refresh, the subscription's servers
// and the choice among them, the background account check, and the service's website pages.
//
// Lock discipline: `mu_` guards the server list and the expiry-warning flag and is held only
// for short stretches; no network call, event or hook runs under it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "account/api.h"
#include "error.h"
#include "platform/clock.h"
#include "platform/endpoints.h"
#include "platform/tasks.h"
#include "state/events.h"
#include "state/node.h"
#include "state/records.h"
#include "state/store.h"

namespace tavrel {

// The plan has ended: its end date is not after `now`, or its traffic is used up.
bool planEnded(const Info& info, int64_t now);
// The plan summary of a subscription record.
Info planInfo(const subscribeInfo& sub);

class AccountSession {
 public:
  // The first account check comes this long after start, the next ones this long after a
  // check ends; a plan with less than kExpiryWarning left is announced once.
  static constexpr std::chrono::seconds kFirstCheck{20};
  static constexpr std::chrono::seconds kCheckPeriod{600};
  static constexpr std::chrono::hours kExpiryWarning{72};
  // How long connecting waits for the account service before it goes on with the kept
  // servers and plan; the answer, when it comes, still counts.
  static constexpr std::chrono::seconds kServiceWait{2};

  struct Hooks {
    PageHooks page;
    std::function<void()> disconnect;                     // ends a connection or an attempt
    std::function<void(const std::string&)> openURL;      // in the default browser
  };

  AccountSession(Store& store, const Endpoints& endpoints, Clock& clock, Hooks hooks);
  ~AccountSession();
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  Status Login(const std::string& email, const std::string& password);
  // Disconnects, forgets the servers and the token.
  void Logout();
  // The plan; also replaces the server list when the subscription could be read. An expired
  // sign-in signs the user out.
  Result<Info> Refresh();
  void OpenWebsite(const std::string& page);

  // Refreshes the plan before a connection; errExpired when the plan has ended. Waits at most
  // kServiceWait, then judges by the kept plan; a later answer that the plan has ended
  // disconnects and says "expired", a refused token signs out.
  Status checkAccount();
  // The stored choice of server, or the first one; refreshes first when the list is empty.
  Result<Node> pickNode();
  std::vector<std::string> nodeNames() const;
  std::vector<Node> nodes() const;

  // The background account check; it runs until the session goes away (a pass in progress
  // finishes first).
  void startLoop();
  // Stops the loop and waits for a pass in progress to finish.
  void stopLoop() { tasks_.stopAll(); }
  // Quitting: requests under way end within about a second and later ones fail at once, so
  // no page call or loop pass keeps the program waiting for the network.
  void abortNetwork() { quit_.request_stop(); }
  // One pass of the check: refresh; an ended plan disconnects and says "expired", a plan
  // about to end says "expiring" once.
  void tick();

 private:
  ApiTarget api() const;
  void loop(std::stop_token st);
  // Keeps what the service said for the next start and for a silent service.
  void keep(const Info& info, const std::vector<Node>* nodes);
  // A plan found ended: cut a connection or attempt and tell the page.
  void planHasEnded(const Info& info);

  Store& store_;
  const Endpoints& endpoints_;
  Clock& clock_;
  Hooks hooks_;
  std::stop_source quit_;
  const httpClient http_;  // the service's requests; abortNetwork() ends them

  mutable std::mutex mu_;
  std::vector<Node> nodes_;
  bool expiryWarned_ = false;

  // Last member: its destructor stops and joins the loop before the rest goes away.
  BackgroundTasks tasks_;
};

}  // namespace tavrel
