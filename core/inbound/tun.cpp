#include "core/inbound/tun.h"

#include "core/inbound/inbound.h"
#include "core/option/fields.h"

namespace tavrel::core {
namespace {

class TunInbound final : public Inbound {
 public:
  Status start() override { return fail("tun inbound: not supported yet"); }
  void close() override {}
};

}  // namespace

void readTunInboundOptions(Fields& f, InboundOptions& o) {
  TunInboundOptions t;
  t.interfaceName = f.str("interface_name");
  t.address = f.prefixes("address");
  t.mtu = static_cast<uint32_t>(f.uint("mtu", 65535, t.mtu));
  t.autoRoute = f.boolean("auto_route");
  t.strictRoute = f.boolean("strict_route");
  if (f.has("stack")) t.stack = f.str("stack");
  if (t.stack != "system" && t.stack != "gvisor" && t.stack != "mixed") {
    readFail(f.at("stack"), "unknown stack \"" + t.stack + "\"");
  }
  if (t.address.empty()) readFail(f.at("address"), "missing");
  o.body = t;
}

Result<std::unique_ptr<Inbound>> makeTunInbound(const InboundOptions&, const InboundEnv&) {
  return std::make_unique<TunInbound>();
}

}  // namespace tavrel::core
