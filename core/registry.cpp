#include "core/registry.h"

#include "core/dns/transports.h"
#include "core/inbound/inbound.h"
#include "core/inbound/listeners.h"
#include "core/outbound/basic.h"
#include "core/outbound/group.h"
#include "core/outbound/hysteria2.h"

namespace tavrel::core {

void registerStandardTypes(Registry& r) {
  r.addInbound("tun", makeTunInbound);
  r.addInbound("mixed", makeMixedInbound);
  r.addInbound("direct", makeDirectInbound);
  r.addOutbound("direct", makeDirectOutbound);
  r.addOutbound("block", makeBlockOutbound);
  r.addOutbound("selector", makeSelectorOutbound);
  r.addOutbound("urltest", makeUrlTestOutbound);
  r.addOutbound("hysteria2", makeHysteria2Outbound);
  r.addDnsTransport("tcp", makeTcpTransport);
  r.addDnsTransport("udp", makeUdpTransport);
  r.addDnsTransport("tls", makeTlsTransport);
  r.addDnsTransport("https", makeHttpsTransport);
  r.addDnsTransport("local", makeLocalTransport);
}

std::shared_ptr<const Registry> standardRegistry() {
  auto r = std::make_shared<Registry>();
  registerStandardTypes(*r);
  return r;
}

}  // namespace tavrel::core
