#include "account/session.h"

#include "account/subscription.h"
#include "text.h"

#include <condition_variable>
#include <optional>

namespace tavrel {

bool planEnded(const Info& info, int64_t now) {
  return (info.ExpiredAt > 0 && info.ExpiredAt <= now) ||
         (info.Total > 0 && info.Used >= info.Total);
}

Info planInfo(const subscribeInfo& sub) {
  Info i;
  i.HasPlan = sub.PlanID ? *sub.PlanID > 0 || sub.TransferEnable > 0 : sub.TransferEnable > 0;
  i.PlanName = sub.PlanName.value_or("");
  i.Used = sub.U + sub.D;
  i.Total = sub.TransferEnable;
  i.ExpiredAt = sub.ExpiredAt.value_or(0);
  i.ResetDay = sub.ResetDay.value_or(0);
  return i;
}

AccountSession::AccountSession(Store& store, const Endpoints& endpoints, Clock& clock, Hooks hooks)
    : store_(store),
      endpoints_(endpoints),
      clock_(clock),
      hooks_(std::move(hooks)),
      http_(httpClient::kDefaultTimeout, {}, false, quit_.get_token()) {
  // The last list the service gave, until it gives a new one.
  const Settings s = store_.get();
  if (!s.Auth.empty()) nodes_ = s.Kept.Nodes;
}

AccountSession::~AccountSession() { tasks_.stopAll(); }

ApiTarget AccountSession::api() const { return ApiTarget{http_, endpoints_.apiBase}; }

Status AccountSession::Login(const std::string& email, const std::string& password) {
  const std::string trimmed(trimSpace(email));
  if (trimmed.empty() || password.empty()) return fail("请输入邮箱和密码");
  auto token = apiLogin(api(), trimmed, password);
  if (!token) return fail(token.error());
  store_.update([&](Settings& s) {
    s.Email = trimmed;
    s.Auth = *token;
  });
  hooks_.page.pushState();
  return {};
}

void AccountSession::Logout() {
  hooks_.disconnect();
  {
    std::lock_guard lock(mu_);
    nodes_.clear();
  }
  store_.update([](Settings& s) {
    s.Auth.clear();
    s.Kept = {};  // another account may sign in next
  });
  hooks_.page.pushState();
}

void AccountSession::keep(const Info& info, const std::vector<Node>* nodes) {
  const Settings now = store_.get();
  if (now.Auth.empty()) return;  // signed out meanwhile
  KeptAccount k = now.Kept;
  k.HasPlan = true;
  k.Plan = info;
  if (nodes) k.Nodes = *nodes;
  if (k == now.Kept) return;  // no needless rewrite of the file
  store_.update([&](Settings& s) {
    if (!s.Auth.empty()) s.Kept = k;
  });
}

Result<Info> AccountSession::Refresh() {
  const Settings s = store_.get();
  if (s.Auth.empty()) return fail(errAuthExpired());
  auto sub = apiGetSubscribe(api(), s.Auth);
  if (!sub) {
    if (sub.error().is(ErrorCode::AuthExpired)) {
      Logout();
      // The sign-in form says why, also when the window opens only later.
      hooks_.page.send(event::kSignedOut, sub.error().text());
    }
    return fail(sub.error());
  }
  const Info info = planInfo(*sub);
  // A failed fetch keeps the servers we have: better a stale list than none.
  std::optional<std::vector<Node>> fetched;
  if (!sub->SubscribeURL.empty()) {
    if (auto list = fetchNodes(http_, sub->SubscribeURL)) fetched = std::move(*list);
  }
  keep(info, fetched ? &*fetched : nullptr);
  if (fetched) {
    {
      std::lock_guard lock(mu_);
      nodes_ = std::move(*fetched);
    }
    hooks_.page.pushState();
  }
  return info;
}

namespace {
// The refresh of one connection attempt, which may answer after the attempt stopped waiting.
struct PendingRefresh {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool late = false;  // the attempt went on without it
  Result<Info> result = fail("");
};
}  // namespace

Status AccountSession::checkAccount() {
  auto pending = std::make_shared<PendingRefresh>();
  tasks_.start("account-refresh", [this, pending](std::stop_token) {
    // A failure here must not end the program through its thread.
    Result<Info> r = fail("");
    try {
      r = Refresh();
    } catch (const std::exception& e) {
      r = fail(e.what());
    }
    bool late;
    {
      std::lock_guard lock(pending->mu);
      pending->result = r;
      pending->done = true;
      late = pending->late;
    }
    pending->cv.notify_all();
    // Too late for the attempt: an ended plan still stops what it started. (A refused
    // token has signed out inside Refresh, which disconnects.)
    if (late && r && planEnded(*r, clock_.unixNow())) planHasEnded(*r);
  });
  std::unique_lock lock(pending->mu);
  if (pending->cv.wait_for(lock, kServiceWait, [&] { return pending->done; })) {
    // A failed refresh does not stop the connection; a missing login shows up in pickNode.
    if (pending->result && planEnded(*pending->result, clock_.unixNow())) return fail(errExpired());
    return {};
  }
  pending->late = true;
  lock.unlock();
  const KeptAccount kept = store_.get().Kept;
  if (kept.HasPlan && planEnded(kept.Plan, clock_.unixNow())) return fail(errExpired());
  return {};
}

void AccountSession::planHasEnded(const Info& info) {
  // Also ends an attempt still under way: it must not connect on an ended plan.
  hooks_.disconnect();
  hooks_.page.send(event::kExpired, info);
}

Result<Node> AccountSession::pickNode() {
  bool empty;
  {
    std::lock_guard lock(mu_);
    empty = nodes_.empty();
  }
  if (empty) {
    if (auto info = Refresh(); !info) return fail(info.error());
  }
  const std::string chosen = store_.get().Node;
  std::lock_guard lock(mu_);
  if (nodes_.empty()) return fail("没有可用节点，请先购买或续费套餐");
  for (const auto& n : nodes_) {
    if (n.Name == chosen) return n;
  }
  return nodes_.front();
}

std::vector<Node> AccountSession::nodes() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

std::vector<std::string> AccountSession::nodeNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(nodes_.size());
  for (const auto& n : nodes_) names.push_back(n.Name);
  return names;
}

void AccountSession::OpenWebsite(const std::string& page) {
  const std::string& base = endpoints_.websiteBase;
  hooks_.openURL(page.empty() ? base : base + "/user/#/" + page);
}

void AccountSession::startLoop() {
  tasks_.start("account-check", [this](std::stop_token st) { loop(st); });
}

void AccountSession::loop(std::stop_token st) {
  if (!clock_.sleepFor(st, kFirstCheck)) return;
  do {
    // A failed pass must not end the loop, nor the program through its thread.
    try {
      tick();
    } catch (...) {
    }
  } while (clock_.sleepFor(st, kCheckPeriod));
}

void AccountSession::tick() {
  if (store_.get().Auth.empty()) return;
  auto info = Refresh();  // an expired login has signed the user out in there
  if (!info) return;
  const int64_t now = clock_.unixNow();
  if (planEnded(*info, now)) {
    planHasEnded(*info);
    return;
  }
  const int64_t warnSeconds = std::chrono::duration_cast<std::chrono::seconds>(kExpiryWarning).count();
  if (info->ExpiredAt > 0 && info->ExpiredAt - now < warnSeconds) {
    bool warned;
    {
      std::lock_guard lock(mu_);
      warned = std::exchange(expiryWarned_, true);
    }
    if (!warned) hooks_.page.send(event::kExpiring, *info);
  }
}

}  // namespace tavrel
