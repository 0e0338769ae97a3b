/*
 * Turns member functions of the service into handlers that take a JSON array and give back JSON or
 * an error text. The constructor fills the map once, and later calls only look handlers up by
 * name. A handler checks the argument count, converts each argument to its parameter type, calls
 * the service, and wraps what comes back. A bad argument stops the call before the service is
 * touched.
 */
#include "shell/methods.h"

#include <tuple>
#include <type_traits>

#include "service.h"
#include "text.h"

namespace tavrel {

namespace {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Reads argument `i` as T, or says what is wrong with it.
template <class T>
std::expected<T, std::string> argument(const nlohmann::json& args, size_t i) {
  const auto& v = args.at(i);
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected("参数错误：第 " + std::to_string(i + 1) + " 个参数应为布尔值");
    return v.get<bool>();
  } else {
    // A parameter of any other type fails to compile when its method is registered, not when the
    // page calls it.
    static_assert(std::is_same_v<T, std::string>, "page methods take text and booleans");
    // The text counts from one: index 0 is reported as argument 1.
    if (!v.is_string()) return std::unexpected("参数错误：第 " + std::to_string(i + 1) + " 个参数应为文本");
    return v.get<std::string>();
  }
}

template <class R>
MethodResult answer(R&& r) {
  using T = std::decay_t<R>;
  // Success without a value becomes JSON null, so this case must not reach the branch that
  // dereferences the result.
  if constexpr (std::is_same_v<T, Status>) {
    if (!r) return std::unexpected(r.error().text());
    return nlohmann::ordered_json(nullptr);
  } else if constexpr (IsResult<T>::value) {
    if (!r) return std::unexpected(r.error().text());
    return nlohmann::ordered_json(*r);
  } else {
    return nlohmann::ordered_json(r);
  }
}

}  // namespace

template <class R, class... A>
void MethodTable::add(const std::string& name, R (AppService::*method)(A...)) {
  // The handler captures this table's address, so the table must stay where it was built while
  // handlers can run.
  handlers_[name] = [this, method](const nlohmann::json& args) -> MethodResult {
    constexpr size_t n = sizeof...(A);
    // The count must match exactly, which also keeps the indexing in argument() within the array.
    if (!args.is_array() || args.size() != n) {
      return std::unexpected("参数错误：方法需要 " + std::to_string(n) + " 个参数");
    }
    std::tuple<std::expected<std::decay_t<A>, std::string>...> parsed;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((std::get<I>(parsed) = argument<std::decay_t<A>>(args, I)), ...);
    }(std::index_sequence_for<A...>{});
    std::string bad;
    // Keeps only the first error: with arguments 1 and 3 both wrong, the page hears about argument
    // 1.
    std::apply([&](auto&... p) { ((bad.empty() && !p ? (bad = p.error(), 0) : 0), ...); }, parsed);
    if (!bad.empty()) return std::unexpected(bad);
    return std::apply(
        [&](auto&... p) -> MethodResult {
          if constexpr (std::is_void_v<R>) {
            (service_.*method)(*p...);
            return nlohmann::ordered_json(nullptr);
          } else {
            return answer((service_.*method)(*p...));
          }
        },
        parsed);
  };
}

// Only a reference is kept, so the service must outlive the table.
MethodTable::MethodTable(AppService& service) : service_(service) {
  add("GetState", &AppService::GetState);
  // Account session.
  add("Login", &AppService::Login);
  add("Logout", &AppService::Logout);
  add("Refresh", &AppService::Refresh);
  add("OpenWebsite", &AppService::OpenWebsite);
  add("MeasureNodes", &AppService::MeasureNodes);
  // Connection control.
  add("Connect", &AppService::Connect);
  add("ConnectAuto", &AppService::ConnectAuto);
  add("Disconnect", &AppService::Disconnect);
  add("Toggle", &AppService::Toggle);
  add("SelectNode", &AppService::SelectNode);
  add("SetMode", &AppService::SetMode);
  add("SetTUN", &AppService::SetTUN);
  // Self-update.
  add("CheckUpdate", &AppService::CheckUpdate);
  add("InstallUpdate", &AppService::InstallUpdate);
  // Elevation and the login item.
  add("RestartAsAdmin", &AppService::RestartAsAdmin);
  add("SetAutostart", &AppService::SetAutostart);
}

MethodResult MethodTable::call(const std::string& name, const nlohmann::json& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::unexpected("未知方法：" + name);
  // Nothing a method throws may reach the bridge or the shell's thread: the page gets a text.
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return std::unexpected("内部错误：" + validUtf8(e.what()));
  } catch (...) {
    return std::unexpected(std::string("内部错误"));
  }
}

// The names come out sorted, in the map's key order, not in the order of registration.
std::vector<std::string> MethodTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

}  // namespace tavrel
