/*
 * Resolves names through the configured servers, both for clients that send raw DNS queries and
 * for code that wants addresses. exchange() and lookup() choose a server with pick(), and whatever
 * needs a server ends in query(), which builds a message of its own, consults the cache and talks
 * to the transport. A cached response keeps the id it was fetched with, so exchange() writes the
 * client's id over it. Servers are known by their index in servers_, whose order stays fixed after
 * construction.
 */
#include "core/dns/client.h"

#include <algorithm>
#include <random>

#include "core/dns/message.h"

namespace tavrel::core {
namespace {

constexpr std::size_t kCacheLimit = 4096;

class FixedResolver final : public Resolver {
 public:
  FixedResolver(std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(std::string)> f)
      : f_(std::move(f)) {}
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string host) override {
    return f_(std::move(host));
  }

 private:
  std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(std::string)> f_;
};

}  // namespace

DnsClient::DnsClient(const DnsOptions& o, std::vector<Server> servers)
    : servers_(std::move(servers)), strategy_(o.strategy), cacheEnabled_(!o.disableCache) {
  // A tag that matches no server gives index 0, the first server, which is also the default when
  // no final one is set.
  const auto index = [&](const std::string& tag) {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      if (servers_[i].tag == tag) return i;
    }
    return std::size_t{0};
  };
  for (const auto& r : o.rules) {
    Rule rule;
    for (const auto& d : r.domain) rule.names.addExact(d);
    for (const auto& s : r.domainSuffix) rule.names.addSuffix(s);
    rule.server = index(r.server);
    rules_.push_back(std::move(rule));
  }
  final_ = o.final.empty() ? 0 : index(o.final);
  nextId_ = static_cast<uint16_t>(std::random_device{}());
}

std::size_t DnsClient::pick(std::string_view name) const {
  // The first matching rule wins, so the order of the rules in the options matters.
  for (const auto& r : rules_) {
    if (r.names.match(name)) return r.server;
  }
  return final_;
}

asio::awaitable<Result<std::string>> DnsClient::query(std::size_t server, const std::string& name,
                                                      uint16_t type) {
  // The tag and type are part of the key, since servers may answer differently: AAAA for
  // example.com on a server tagged main is main/28/example.com.
  const std::string key = servers_[server].tag + "/" + std::to_string(type) + "/" + name;
  const auto now = std::chrono::steady_clock::now();
  if (cacheEnabled_) {
    if (auto it = cache_.find(key); it != cache_.end()) {
      if (it->second.expires > now) co_return it->second.response;
      cache_.erase(it);
    }
  }
  const uint16_t id = nextId_++;
  std::string q = dns::buildQuery(id, name, type);
  if (q.empty()) co_return fail("invalid domain name \"" + name + "\"");
  auto resp = co_await servers_[server].transport->exchange(std::move(q));
  if (!resp) co_return resp;
  auto msg = dns::parseMessage(*resp);
  if (!msg) co_return std::unexpected(msg.error());
  if (msg->id != id || !msg->isResponse()) co_return fail("DNS answer does not match the query");
  // Failures are not cached; empty answers are, briefly.
  if (cacheEnabled_ && msg->rcode() != dns::kRcodeServFail) {
    // A full cache first loses its expired entries; if that frees nothing, all of it goes, which
    // bounds the map at 4096 entries.
    if (cache_.size() >= kCacheLimit) {
      std::erase_if(cache_, [&](const auto& e) { return e.second.expires <= now; });
      if (cache_.size() >= kCacheLimit) cache_.clear();
    }
    // An answer without addresses is kept 10 seconds; otherwise the lowest TTL counts, and a TTL
    // of 0 becomes 1 second. The time runs from before the exchange, so a slow answer expires
    // earlier, not later.
    const uint32_t ttl = msg->addresses.empty() ? 10 : std::max<uint32_t>(msg->minTtl, 1);
    cache_[key] = Cached{*resp, now + std::chrono::seconds(ttl)};
  }
  co_return resp;
}

asio::awaitable<Result<std::string>> DnsClient::exchange(std::string query) {
  auto msg = dns::parseMessage(query);
  if (!msg || msg->questions.size() != 1) co_return fail("malformed DNS query");
  const auto& q = msg->questions.front();
  const bool aaaaOff = strategy_ == DnsStrategy::Ipv4Only && q.type == dns::kTypeAAAA;
  const bool aOff = strategy_ == DnsStrategy::Ipv6Only && q.type == dns::kTypeA;
  // A type the strategy rules out gets an empty successful answer without asking a server; with no
  // servers the answer is a server failure.
  if (aaaaOff || aOff || servers_.empty()) {
    co_return dns::buildResponse(*msg, servers_.empty() ? dns::kRcodeServFail : dns::kRcodeNoError,
                                 {}, 10);
  }
  auto resp = co_await this->query(pick(q.name), q.name, q.type);
  if (!resp) co_return dns::buildResponse(*msg, dns::kRcodeServFail, {}, 0);
  co_return dns::withId(std::move(*resp), msg->id);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> DnsClient::lookup(std::string host) {
  std::string name = normalizeHost(host);
  // The rules are matched against the normalised name; lookupOn normalises again because fixed()
  // calls it directly.
  const std::size_t server = pick(name);
  auto addrs = co_await lookupOn(server, std::move(name));
  co_return addrs;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> DnsClient::lookupOn(std::size_t server,
                                                                           std::string host) {
  std::string name = normalizeHost(host);
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  std::error_code ec;
  const auto literal = asio::ip::make_address(name, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  if (servers_.empty()) co_return fail("lookup " + name + ": no DNS server configured");
  std::vector<uint16_t> types;
  switch (strategy_) {
    case DnsStrategy::Ipv4Only: types = {dns::kTypeA}; break;
    case DnsStrategy::Ipv6Only: types = {dns::kTypeAAAA}; break;
    case DnsStrategy::PreferIpv4: types = {dns::kTypeA, dns::kTypeAAAA}; break;
    case DnsStrategy::PreferIpv6: types = {dns::kTypeAAAA, dns::kTypeA}; break;
  }
  std::vector<asio::ip::address> out;
  Error last{"lookup " + name + ": no such host"};
  // The order of types is the order of the addresses returned. One failed type does not end the
  // lookup: with PreferIpv4, a failed A query and a good AAAA query still give the IPv6 addresses.
  for (uint16_t type : types) {
    auto resp = co_await query(server, name, type);
    if (!resp) {
      last = Error{"lookup " + name + ": " + resp.error().text};
      continue;
    }
    auto msg = dns::parseMessage(*resp);
    if (msg) out.insert(out.end(), msg->addresses.begin(), msg->addresses.end());
  }
  if (out.empty()) co_return std::unexpected(last);
  co_return out;
}

std::unique_ptr<Resolver> DnsClient::fixed(const std::string& tag) {
  std::size_t server = 0;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i].tag == tag) server = i;
  }
  // The resolver holds a plain pointer to this client and must not be used after the client is
  // gone.
  return std::make_unique<FixedResolver>(
      [this, server](std::string host) { return lookupOn(server, std::move(host)); });
}

void DnsClient::close() {
  for (auto& s : servers_) s.transport->close();
  cache_.clear();
}

}  // namespace tavrel::core
