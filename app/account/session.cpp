// The account session: sign-in and sign-out, the plan refresh, the server choice, the
// background account check, and the service's website pages.
#include <string_view>

#include "service.h"
#include "account/subscription.h"
#include "account/text.h"

namespace tavrel {

namespace {

// The plan-expiring warning comes when less than this is left.
constexpr int64_t kExpiryWarnSeconds = 72 * 3600;

}  // namespace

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

int64_t AppService::unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Status AppService::Login(const std::string& email, const std::string& password) {
  const std::string trimmed(trimSpace(email));
  if (trimmed.empty() || password.empty()) return fail("请输入邮箱和密码");
  auto token = apiLogin(api(), trimmed, password);
  if (!token) return fail(token.error());
  store.update([&](Settings& s) {
    s.Email = trimmed;
    s.Auth = *token;
  });
  emit();
  return {};
}

void AppService::Logout() {
  Disconnect();
  {
    std::lock_guard lock(mu);
    nodes.clear();
  }
  store.update([](Settings& s) { s.Auth.clear(); });
  emit();
}

Result<Info> AppService::Refresh() {
  const Settings s = store.get();
  if (s.Auth.empty()) return fail(errAuthExpired());
  auto sub = apiGetSubscribe(api(), s.Auth);
  if (!sub) {
    if (sub.error().is(ErrorCode::AuthExpired)) Logout();
    return fail(sub.error());
  }
  const Info info = planInfo(*sub);
  // A failed fetch keeps the servers we have: better a stale list than none.
  if (!sub->SubscribeURL.empty()) {
    if (auto list = fetchNodes(httpClient::shared(), sub->SubscribeURL)) {
      {
        std::lock_guard lock(mu);
        nodes = std::move(*list);
      }
      emit();
    }
  }
  return info;
}

Status AppService::checkAccount() {
  // A failed refresh does not stop the connection; a missing login shows up in pickNode.
  auto info = Refresh();
  if (info && planEnded(*info, clock())) return fail(errExpired());
  return {};
}

Result<Node> AppService::pickNode() {
  bool empty;
  {
    std::lock_guard lock(mu);
    empty = nodes.empty();
  }
  if (empty) {
    if (auto info = Refresh(); !info) return fail(info.error());
  }
  std::lock_guard lock(mu);
  if (nodes.empty()) return fail("没有可用节点，请先购买或续费套餐");
  const std::string chosen = store.get().Node;
  for (const auto& n : nodes) {
    if (n.Name == chosen) return n;
  }
  return nodes.front();
}

void AppService::OpenWebsite(const std::string& page) {
  const std::string url = page.empty() ? endpoints.websiteBase : endpoints.websiteBase + "/user/#/" + page;
  if (app) app->openURL(url);
}

void AppService::startAccountLoop() {
  tasks.start([this](std::stop_token st) { accountLoop(st); });
}

void AppService::accountLoop(std::stop_token st) {
  if (!tasks.sleep(st, accountFirstDelay)) return;
  do {
    accountTick();
  } while (tasks.sleep(st, accountPeriod));
}

void AppService::accountTick() {
  if (store.get().Auth.empty()) return;
  auto info = Refresh();  // an expired login has signed the user out in there
  if (!info) return;
  const int64_t now = clock();
  if (planEnded(*info, now)) {
    bool running;
    {
      std::lock_guard lock(mu);
      running = tun != nullptr;
    }
    if (running) Disconnect();
    send(event::kExpired, *info);
    return;
  }
  if (info->ExpiredAt > 0 && info->ExpiredAt - now < kExpiryWarnSeconds) {
    bool warned;
    {
      std::lock_guard lock(mu);
      warned = expiryWarn;
      expiryWarn = true;
    }
    if (!warned) send(event::kExpiring, *info);
  }
}

}  // namespace tavrel
