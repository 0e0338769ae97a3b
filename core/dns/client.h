// The DNS client of an instance: picks a server by the document's DNS rules, applies the
// strategy (ipv4_only never asks for AAAA) and keeps answers in a TTL cache.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/dns/resolver.h"
#include "core/option/options.h"
#include "core/route/matcher.h"

namespace tavrel::core {

class DnsClient final : public Resolver {
 public:
  struct Server {
    std::string tag;
    std::unique_ptr<DnsTransport> transport;
  };

  DnsClient(const DnsOptions& options, std::vector<Server> servers);

  // A query from a client (hijacked DNS) to its response.
  asio::awaitable<Result<std::string>> exchange(std::string query);
  // By the rules.
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string host) override;
  // A resolver that always asks the server `tag` (the default domain resolver).
  std::unique_ptr<Resolver> fixed(const std::string& tag);

  void close();
  bool empty() const { return servers_.empty(); }

 private:
  struct Rule {
    DomainMatcher names;
    std::size_t server;
  };
  struct Cached {
    std::string response;
    std::chrono::steady_clock::time_point expires;
  };

  std::size_t pick(std::string_view name) const;
  asio::awaitable<Result<std::string>> query(std::size_t server, const std::string& name, uint16_t type);
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookupOn(std::size_t server, std::string host);

  std::vector<Server> servers_;
  std::vector<Rule> rules_;
  std::size_t final_ = 0;
  DnsStrategy strategy_;
  bool cacheEnabled_;
  std::unordered_map<std::string, Cached> cache_;
  uint16_t nextId_ = 1;
};

}  // namespace tavrel::core
