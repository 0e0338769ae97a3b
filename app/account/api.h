// The account service's API: one generic call that checks the status and unwraps the
// service's envelope, sign-in, and the subscription record.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "error.h"
#include "account/httpclient.h"

namespace tavrel {

// The envelope of every answer. Other members are ignored.
struct apiResp {
  std::optional<nlohmann::json> Data;  // "data", undecoded; none when absent
  std::string Message;                 // "message"
};

// The envelope of `body`; a body that is not an envelope gives an empty one.
apiResp decodeEnvelope(const std::string& body);

// The subscription record. Absent (or null) members keep their zero value.
struct subscribeInfo {
  std::optional<int64_t> PlanID;     // "plan_id"
  std::optional<int64_t> ExpiredAt;  // "expired_at", Unix seconds
  int64_t U = 0;                     // "u", bytes sent this period
  int64_t D = 0;                     // "d", bytes received this period
  int64_t TransferEnable = 0;        // "transfer_enable", 0: no allowance given
  std::string Email;                 // "email"
  std::string SubscribeURL;          // "subscribe_url", empty: none
  std::optional<int64_t> ResetDay;   // "reset_day"
  std::optional<std::string> PlanName;  // "plan"."name"; none without a plan record
};

// Reads a subscription record; a member of the wrong JSON type fails with the reader's text.
Status readSubscribeInfo(const nlohmann::json& data, subscribeInfo& out);

// Where and how the API is reached.
struct ApiTarget {
  const httpClient& http;
  std::string apiBase;  // "https://host/api/v1"
};

// Reads the envelope's "data" (never null) into the caller's record.
using DataReader = std::function<Status(const nlohmann::json& data)>;

// Sends `method` to apiBase + `path`, with `token` as the whole Authorization header when
// it is not empty and `request` as the JSON body when given. On status 200 the envelope's
// "data" goes to `read` (an absent "data" is an error, a null one is skipped).
Status apiCall(const ApiTarget& api, const std::string& method, const std::string& path,
               const std::string& token, const std::optional<nlohmann::ordered_json>& request,
               const DataReader& read);

// Signs in; returns the auth token.
Result<std::string> apiLogin(const ApiTarget& api, const std::string& email,
                             const std::string& password);

Result<subscribeInfo> apiGetSubscribe(const ApiTarget& api, const std::string& token);

}  // namespace tavrel
