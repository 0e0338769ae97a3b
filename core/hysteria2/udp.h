// UDP through a Hysteria2 server: a session of datagrams on the shared connection.
#pragma once

#include <memory>

#include "core/hysteria2/client.h"
#include "core/stream.h"

namespace tavrel::core::hy2 {

// On the client's strand: starts a UDP session on the current connection.
asio::awaitable<Result<std::unique_ptr<PacketConn>>> openUdp(Client& client);

// "host:port" (IPv6 in brackets) as a Destination.
Result<Destination> parseHostPort(std::string_view text);

}  // namespace tavrel::core::hy2
