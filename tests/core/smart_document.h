// A document shaped like the client's smart mode, with many address blocks, for routing
// tests and benchmarks. Only read and matched: nothing in it is contacted.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel::core::testing {

// Block i is 1.0.0.0 + i*1024, length /23: sorted, disjoint, with a /23 gap after each.
inline std::string blockAddress(int i, int offset = 0) {
  const uint32_t a = (1u << 24) + static_cast<uint32_t>(i) * 1024u + static_cast<uint32_t>(offset);
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

inline std::string smartDocument(int blocks = 7456) {
  std::string cidrs;
  for (int i = 0; i < blocks; ++i) {
    if (i) cidrs += ",";
    cidrs += "\"" + blockAddress(i) + "/23\"";
  }
  return R"({
    "dns": {"servers": [{"type": "local", "tag": "local"}], "final": "local", "strategy": "ipv4_only"},
    "outbounds": [
      {"type": "hysteria2", "tag": "proxy", "server": "203.0.113.7", "server_port": 443,
       "password": "p", "tls": {"enabled": true, "server_name": "hy.example.net"}},
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"}
    ],
    "route": {
      "rules": [
        {"action": "sniff"},
        {"protocol": "dns", "action": "hijack-dns"},
        {"domain": ["203.0.113.7"], "outbound": "direct"},
        {"ip_is_private": true, "outbound": "direct"},
        {"ip_cidr": ["203.0.113.7/32"], "outbound": "direct"},
        {"domain_suffix": ["google.com", "youtube.com", "github.com", "wikipedia.org",
                           "openai.com", "netflix.com", "reddit.com", "telegram.org"],
         "outbound": "proxy"},
        {"domain_suffix": ["cn", "baidu.com", "qq.com", "taobao.com", "alipay.com",
                           "bilibili.com", "tavrel.invalid"],
         "outbound": "direct"},
        {"ip_cidr": [)" + cidrs + R"(], "outbound": "direct"}
      ],
      "final": "proxy",
      "default_domain_resolver": "local"
    }
  })";
}

}  // namespace tavrel::core::testing
