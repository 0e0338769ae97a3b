// DNS transports: udp, tcp and local (the system resolver). tls and https live in their own
// files. Every exchange is bounded by the instance's DNS time-out.
#pragma once

#include <chrono>
#include <memory>

#include "core/dns/resolver.h"
#include "core/registry.h"

namespace tavrel::core {

// Option readers: udp and tcp take the server's address and detour, tls adds "tls", https
// adds "path" and "tls"; local takes nothing more.
void readDnsServerAddress(Fields&, DnsServerOptions&);  // server, server_port, detour
void readLocalDnsOptions(Fields&, DnsServerOptions&);
void readTlsDnsOptions(Fields&, DnsServerOptions&);
void readHttpsDnsOptions(Fields&, DnsServerOptions&);

Result<std::unique_ptr<DnsTransport>> makeUdpTransport(const DnsServerOptions&, const DnsTransportEnv&);
Result<std::unique_ptr<DnsTransport>> makeTcpTransport(const DnsServerOptions&, const DnsTransportEnv&);
Result<std::unique_ptr<DnsTransport>> makeLocalTransport(const DnsServerOptions&, const DnsTransportEnv&);
Result<std::unique_ptr<DnsTransport>> makeTlsTransport(const DnsServerOptions&, const DnsTransportEnv&);
Result<std::unique_ptr<DnsTransport>> makeHttpsTransport(const DnsServerOptions&, const DnsTransportEnv&);

// A stream to the server of `o` on `defaultPort`: through its detour outbound when it names
// one, else directly (a server given by name is looked up with the system resolver).
// Fails with "i/o timeout" at `until` even when the dial itself never ends (a detour that
// hangs); a stream that arrives after that is closed. Shutdown of `env.sessions` ends the
// wait at once.
asio::awaitable<Result<std::unique_ptr<Stream>>> dialDnsServer(
    const DnsServerOptions& o, const DnsTransportEnv& env, uint16_t defaultPort,
    std::chrono::steady_clock::time_point until);

}  // namespace tavrel::core
