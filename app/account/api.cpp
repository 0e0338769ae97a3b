/*
 * Turns calls to the account service into HTTP requests and their JSON answers into plain values.
 * Sign-in and the subscription query both go through apiCall, which sends the request, unwraps the
 * envelope and hands its data to the caller's reader. That reader runs before apiCall returns, so
 * it can fill the caller's locals by reference. A failure at any step comes back as a Status,
 * which the two wrappers turn into the error side of their Result.
 */
#include "account/api.h"

#include <limits>

namespace tavrel {

namespace {

constexpr const char* kNoConnection = "无法连接服务器，请检查网络";

// The reader's error for `key`.
Error readError(const std::string& key, const std::string& what) {
  return Error("json: \"" + key + "\": " + what);
}

// type_name() says "number" for every numeric kind, so without this case 1.5 would give "want an
// integer, got number".
std::string kindOf(const nlohmann::json& v) {
  return v.is_number_float() ? std::string("a fraction") : std::string(v.type_name());
}

// Reads member `key` of `obj` when present and not null; `set` receives the value.
template <class Set>
Status readInt(const nlohmann::json& obj, const std::string& key, Set set) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return fail(readError(key, "want an integer, got " + kindOf(*it)));
  // Non-negative integers are parsed as unsigned, so 9223372036854775808 gets this far; converting
  // it to int64_t would turn it negative.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail(readError(key, "integer out of range"));
  }
  set(it->get<int64_t>());
  return {};
}

Status readText(const nlohmann::json& obj, const std::string& key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(readError(key, "want a string, got " + kindOf(*it)));
  out = it->get<std::string>();
  return {};
}

Status wantObject(const nlohmann::json& v, const std::string& what) {
  if (v.is_object()) return {};
  return fail(readError(what, "want an object, got " + kindOf(v)));
}

}  // namespace

apiResp decodeEnvelope(const std::string& body) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so it
  // leaves by the next line too.
  const auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return {};
  apiResp r;
  if (auto m = j.find("message"); m != j.end() && !m->is_null()) {
    if (!m->is_string()) return {};
    r.Message = m->get<std::string>();
  }
  // A null "data" is stored as a present JSON null, which lets apiCall tell it from an absent one.
  if (auto d = j.find("data"); d != j.end()) r.Data = *d;
  return r;
}

Status readSubscribeInfo(const nlohmann::json& data, subscribeInfo& out) {
  if (auto ok = wantObject(data, "data"); !ok) return ok;
  // Filled in place of `out`, which is assigned only once every check has passed, so a failure
  // leaves the caller's record untouched.
  subscribeInfo s;
  // All the readers run, in the order written, while the array is built. The loop then returns the
  // first failure: with both "u" and "email" of the wrong type, the error names "u".
  const Status steps[] = {
      readInt(data, "plan_id", [&](int64_t v) { s.PlanID = v; }),
      readInt(data, "expired_at", [&](int64_t v) { s.ExpiredAt = v; }),
      readInt(data, "u", [&](int64_t v) { s.U = v; }),
      readInt(data, "d", [&](int64_t v) { s.D = v; }),
      readInt(data, "transfer_enable", [&](int64_t v) { s.TransferEnable = v; }),
      readText(data, "email", s.Email),
      readText(data, "subscribe_url", s.SubscribeURL),
      readInt(data, "reset_day", [&](int64_t v) { s.ResetDay = v; }),
  };
  for (const auto& st : steps) {
    if (!st) return st;
  }
  if (auto p = data.find("plan"); p != data.end() && !p->is_null()) {
    if (auto ok = wantObject(*p, "plan"); !ok) return ok;
    // Stays empty if the plan has no name, so PlanName is then an empty string rather than none.
    std::string name;
    if (auto ok = readText(*p, "name", name); !ok) return ok;
    s.PlanName = std::move(name);
  }
  out = std::move(s);
  return {};
}

Status apiCall(const ApiTarget& api, const std::string& method, const std::string& path,
               const std::string& token, const std::optional<nlohmann::ordered_json>& request,
               const DataReader& read) {
  HttpRequest req;
  req.method = method;
  req.url = api.apiBase + path;
  if (request) req.body = request->dump();
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", token);

  auto resp = api.http.send(req);
  // Only a call that sent a token can have an expired one. A 401 to apiLogin, which passes none,
  // ends in the service's own message.
  auto authExpired = [&](int status) { return !token.empty() && (status == 401 || status == 403); };
  if (!resp && resp.error().kind == HttpError::Kind::TooLarge) {
    // The status came before the body: an ended sign-in still reads as one.
    if (authExpired(resp.error().status)) return fail(errAuthExpired());
    return fail("服务器错误（" + resp.error().text + "）");
  }
  if (!resp) return fail(kNoConnection);
  // Decoded before the status is examined because error answers carry their message in the same
  // envelope.
  const apiResp env = decodeEnvelope(resp->body);

  if (authExpired(resp->status)) return fail(errAuthExpired());
  if (resp->status == 200) {
    if (!read) return {};
    if (!env.Data) return fail(readError("data", "missing"));
    if (env.Data->is_null()) return {};
    return read(*env.Data);
  }
  if (!env.Message.empty()) return fail(env.Message);
  return fail("服务器错误（" + std::to_string(resp->status) + "）");
}

Result<std::string> apiLogin(const ApiTarget& api, const std::string& email,
                             const std::string& password) {
  nlohmann::ordered_json body;
  body["email"] = email;
  body["password"] = password;
  std::string token;
  auto st = apiCall(api, "POST", "/passport/auth/login", "", body, [&](const nlohmann::json& d) {
    if (auto ok = wantObject(d, "data"); !ok) return ok;
    return readText(d, "auth_data", token);
  });
  if (!st) return std::unexpected(st.error());
  // A null "data" or a missing "auth_data" passes apiCall without error and leaves the token
  // empty.
  if (token.empty()) return fail("登录失败");
  return token;
}

Result<subscribeInfo> apiGetSubscribe(const ApiTarget& api, const std::string& token) {
  subscribeInfo info;
  auto st = apiCall(api, "GET", "/user/getSubscribe", token, std::nullopt,
                    [&](const nlohmann::json& d) { return readSubscribeInfo(d, info); });
  if (!st) return std::unexpected(st.error());
  return info;
}

}  // namespace tavrel
