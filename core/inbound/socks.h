// SOCKS4/4a and SOCKS5 (CONNECT and UDP ASSOCIATE, no authentication): the wire codecs as
// pure functions, and the handlers that run them on a client session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/inbound/session.h"

namespace tavrel::core {

struct SocksRequest {
  uint8_t command = 0;  // 1 CONNECT, 2 BIND, 3 UDP ASSOCIATE
  Destination to;
  std::size_t size = 0;  // bytes the request took
};

// nullopt: more bytes are needed. An error: the bytes can never form a request.
Result<std::optional<SocksRequest>> parseSocks4Request(std::string_view data);
Result<std::optional<std::size_t>> parseSocks5Greeting(std::string_view data, bool& noAuthOffered);
Result<std::optional<SocksRequest>> parseSocks5Request(std::string_view data);

// The header of a SOCKS5 UDP datagram: RSV RSV FRAG ATYP ADDR PORT. Fragments are refused.
Result<SocksRequest> parseSocksUdpHeader(std::string_view data);
// ATYP ADDR PORT for `d`.
void appendSocksAddr(std::string& out, const Destination& d);

asio::awaitable<void> serveSocks4(ClientSession& s);
asio::awaitable<void> serveSocks5(ClientSession& s);

}  // namespace tavrel::core
