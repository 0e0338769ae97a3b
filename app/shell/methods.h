// The page-callable methods of AppService by name. A call carries a JSON array of
// arguments and answers with the result's JSON, or with the error's text.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "error.h"

namespace tavrel {

class AppService;

using MethodResult = std::expected<nlohmann::ordered_json, std::string>;

class MethodTable {
 public:
  explicit MethodTable(AppService& service);

  MethodResult call(const std::string& name, const nlohmann::json& args) const;
  std::vector<std::string> names() const;

 private:
  using Handler = std::function<MethodResult(const nlohmann::json& args)>;
  template <class R, class... A>
  void add(const std::string& name, R (AppService::*method)(A...));

  AppService& service_;
  std::map<std::string, Handler> handlers_;
};

}  // namespace tavrel
