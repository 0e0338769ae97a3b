#include "account/session.h"

#include "account/subscription.h"
#include "text.h"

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
      http_(httpClient::kDefaultTimeout, {}, false, quit_.get_token()) {}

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
  store_.update([](Settings& s) { s.Auth.clear(); });
  hooks_.page.pushState();
}

Result<Info> AccountSession::Refresh() {
  const Settings s = store_.get();
  if (s.Auth.empty()) return fail(errAuthExpired());
  auto sub = apiGetSubscribe(api(), s.Auth);
  if (!sub) {
    if (sub.error().is(ErrorCode::AuthExpired)) Logout();
    return fail(sub.error());
  }
  const Info info = planInfo(*sub);
  // A failed fetch keeps the servers we have: better a stale list than none.
  if (!sub->SubscribeURL.empty()) {
    if (auto list = fetchNodes(http_, sub->SubscribeURL)) {
      {
        std::lock_guard lock(mu_);
        nodes_ = std::move(*list);
      }
      hooks_.page.pushState();
    }
  }
  return info;
}

Status AccountSession::checkAccount() {
  // A failed refresh does not stop the connection; a missing login shows up in pickNode.
  auto info = Refresh();
  if (info && planEnded(*info, clock_.unixNow())) return fail(errExpired());
  return {};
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
    // Also ends an attempt still under way: it must not connect on an ended plan.
    hooks_.disconnect();
    hooks_.page.send(event::kExpired, *info);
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
