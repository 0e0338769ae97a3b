/*
 * Reads the hysteria2 options into the body of the shared options struct, then builds the outbound
 * from that same body, so the factory needs options its own reader filled: std::get throws if
 * another type's body is there.
 */
#include "core/outbound/hysteria2.h"

#include "core/hysteria2/outbound.h"
#include "core/option/fields.h"

namespace tavrel::core {
namespace {
constexpr uint64_t kMaxMbps = 100'000;  // 100 Gbit/s: more is a typo
// Bytes per second for one Mbit/s, 125,000, so 100 Mbit/s becomes 12,500,000. At the cap the
// product is 12.5 billion, which is why the arithmetic has to stay 64-bit.
constexpr uint64_t kBytesPerMbit = 1'000'000 / 8;
}  // namespace

void readHysteria2Options(Fields& f, OutboundOptions& o) {
  Hysteria2OutboundOptions h;
  h.server = f.str("server", true);
  h.serverPort = f.port("server_port", true);
  h.password = f.str("password");
  h.tls = f.tls("tls");
  h.upMbps = f.uint("up_mbps", kMaxMbps);
  h.downMbps = f.uint("down_mbps", kMaxMbps);
  o.body = h;
}

Result<std::shared_ptr<Outbound>> makeHysteria2Outbound(const OutboundOptions& o,
                                                        const OutboundEnv& env) {
  const auto& h = std::get<Hysteria2OutboundOptions>(o.body);
  hy2::Options opts;
  opts.tag = o.tag;
  opts.server = h.server;
  opts.port = h.serverPort;
  opts.password = h.password;
  opts.sni = h.tls.serverName;
  opts.insecure = h.tls.insecure;
  opts.pin = h.tls.certificatePinSha256;
  opts.socketMark = env.socketMark;
  opts.sendRate = h.upMbps * kBytesPerMbit;
  opts.receiveRate = h.downMbps * kBytesPerMbit;
  return std::make_shared<hy2::Hysteria2Outbound>(env.executor, std::move(opts), env.log);
}

}  // namespace tavrel::core
