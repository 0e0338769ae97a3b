/*
 * Fills a Registry with the inbound, outbound and DNS transport types a document may name. Each
 * name is paired with the function that reads its options and the factory that builds the object
 * from them. Nothing is read or built here: the registry only stores the functions until a type is
 * looked up.
 */
#include "core/registry.h"

#include "core/dns/transports.h"
#include "core/inbound/inbound.h"
#include "core/inbound/listeners.h"
#include "core/inbound/tun.h"
#include "core/outbound/basic.h"
#include "core/outbound/group.h"
#include "core/outbound/hysteria2.h"

namespace tavrel::core {

// A name added again in the same table replaces the earlier entry. The tables are separate, so
// "direct" can be both an inbound and an outbound.
void registerStandardTypes(Registry& r) {
  r.addInbound("tun", {readTunInboundOptions, makeTunInbound});
  r.addInbound("mixed", {readMixedInboundOptions, makeMixedInbound});
  r.addInbound("direct", {readDirectInboundOptions, makeDirectInbound});
  r.addOutbound("direct", {readDirectOutboundOptions, makeDirectOutbound});
  r.addOutbound("block", {readBlockOutboundOptions, makeBlockOutbound});
  r.addOutbound("selector", {readSelectorOptions, makeSelectorOutbound});
  r.addOutbound("urltest", {readUrlTestOptions, makeUrlTestOutbound});
  r.addOutbound("hysteria2", {readHysteria2Options, makeHysteria2Outbound});
  r.addDnsTransport("tcp", {readDnsServerAddress, makeTcpTransport});
  r.addDnsTransport("udp", {readDnsServerAddress, makeUdpTransport});
  r.addDnsTransport("tls", {readTlsDnsOptions, makeTlsTransport});
  r.addDnsTransport("https", {readHttpsDnsOptions, makeHttpsTransport});
  r.addDnsTransport("local", {readLocalDnsOptions, makeLocalTransport});
}

// Filled while still mutable, then handed out as const. Each call builds a new registry.
std::shared_ptr<const Registry> standardRegistry() {
  auto r = std::make_shared<Registry>();
  registerStandardTypes(*r);
  return r;
}

}  // namespace tavrel::core
