// DNS messages, as far as a stub resolver needs them: build a query, read the question and
// the address answers of a response, and build a response from addresses.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tavrel::core::dns {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kRcodeNoError = 0;
constexpr uint16_t kRcodeServFail = 2;
constexpr uint16_t kRcodeNxDomain = 3;

struct Question {
  std::string name;  // lower case, no trailing dot
  uint16_t type = 0;
  uint16_t qclass = 1;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<asio::ip::address> addresses;  // A and AAAA answers, in order
  uint32_t minTtl = 0;                       // over all answers; 0 when there are none
  bool truncated() const { return flags & 0x0200; }
  bool isResponse() const { return flags & 0x8000; }
  uint16_t rcode() const { return flags & 0x000f; }
};

std::string buildQuery(uint16_t id, std::string_view name, uint16_t type);
Result<Message> parseMessage(std::string_view wire);
// A response to `query` (its id and first question) carrying `addrs` of the question's type.
std::string buildResponse(const Message& query, uint16_t rcode,
                          const std::vector<asio::ip::address>& addrs, uint32_t ttl);
// `response` with its id replaced (cached answers serve new queries).
std::string withId(std::string response, uint16_t id);

}  // namespace tavrel::core::dns
