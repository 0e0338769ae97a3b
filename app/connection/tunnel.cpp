/*
 * Runs one proxy core from start to close and counts the bytes it sends through the "proxy"
 * outbound. startTunnel picks a local port, has the configuration built for it, creates the
 * instance, attaches the tunnel as tracker and link listener, and starts it. From then on the core
 * calls back into the tunnel, which wraps proxied connections with counters and passes link
 * changes to the handler set by onLink. The core holds only raw pointers to the tunnel, so the
 * instance must be closed before the tunnel's members go.
 */
#include "connection/tunnel.h"

#include "core/core.h"
#include "connection/coreconfig.h"
#include "core/registry.h"
#include "platform/descriptors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel {

namespace {

// Opens and closes a TCP listener on 127.0.0.1:port; returns the port it got.
Result<uint16_t> probeListen(uint16_t port) {
  int fd = openSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail(std::string("listen tcp: ") + std::strerror(errno));
  // Lets the bind succeed while old connections of an earlier listener still linger on the port;
  // otherwise a quick reconnect could find it taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // getsockname overwrites `a` with the bound address, so a request for port 0 yields the port the
  // system chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The text is built before the descriptor is closed, since close may change errno.
    std::string err = "listen tcp 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return fail(err);
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

Result<std::string> pickListen() {
  // Why the preferred port failed is not kept; only a failure of the second probe reaches the
  // caller.
  if (probeListen(17890)) return std::string("127.0.0.1:17890");
  auto port = probeListen(0);
  if (!port) return fail(port.error());
  return "127.0.0.1:" + std::to_string(*port);
}

tunnel::tunnel(std::string listen, bool tunOn) : listen_(std::move(listen)), tunOn_(tunOn) {}

tunnel::~tunnel() { close(); }

// Both members are emptied as they are taken, so a second call, such as the destructor's after an
// explicit close, finds nothing to do.
void tunnel::close() {
  // The instance first, then its context.
  if (auto inst = std::move(inst_)) inst->close();
  if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
}

Status tunnel::checkServer(std::chrono::milliseconds limit) {
  // A closed tunnel has no instance and reports the same text as an unreachable server.
  if (!inst_) return fail(linkFaultText(core::LinkFault::Unreachable));
  const core::LinkReport r = inst_->checkLink("proxy", limit);
  if (r.up) return {};
  return fail(linkFaultText(r.fault));
}

void tunnel::networkChanged(bool wake) {
  if (inst_) inst_->networkChanged(wake);
}

void tunnel::onLink(LinkHandler handler) {
  std::lock_guard lock(linkMu_);
  link_ = std::move(handler);
}

// Reports about other outbounds are dropped, as is a report that comes before onLink has set a
// handler.
void tunnel::reportLink(const core::LinkReport& r) {
  if (r.outbound != "proxy") return;
  LinkHandler h;
  {
    std::lock_guard lock(linkMu_);
    h = link_;
  }
  // Called on a copy with linkMu_ released, so the handler may itself call onLink without
  // deadlock. A handler replaced just after the copy can still receive this report.
  if (h) h(r.up, r.up ? std::string() : linkFaultText(r.fault));
}

namespace {
// The tag must match the one buildCoreConfig gives the hysteria2 outbound, or nothing is counted.
bool viaProxy(const core::Outbound* outbound) { return outbound && outbound->tag() == "proxy"; }
}  // namespace

// The connection faces the local application: what it sends (read) is upload.
std::unique_ptr<core::Stream> tunnel::routedConnection(std::unique_ptr<core::Stream> conn,
                                                       const core::InboundMetadata&,
                                                       const core::Rule*,
                                                       const core::Outbound* outbound) {
  if (!viaProxy(outbound)) return conn;
  return core::countStream(std::move(conn), &up, &down);
}

std::unique_ptr<core::PacketConn> tunnel::routedPacketConnection(
    std::unique_ptr<core::PacketConn> conn, const core::InboundMetadata&, const core::Rule*,
    const core::Outbound* outbound) {
  if (!viaProxy(outbound)) return conn;
  return core::countPackets(std::move(conn), &up, &down);
}

std::shared_ptr<core::FlowTracker> tunnel::routedFlow(const core::InboundMetadata&,
                                                      const core::Rule*,
                                                      const core::Outbound* outbound) {
  // A null tracker leaves the flow uncounted, as the two hooks above do by returning the
  // connection unwrapped.
  if (!viaProxy(outbound)) return nullptr;
  return std::make_shared<flowCounter>(this);
}

void flowCounter::countForward(uint64_t bytes) {
  // Relaxed order is enough: each counter stands alone and no other data is published through it.
  t_->up.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}
void flowCounter::countReverse(uint64_t bytes) {
  t_->down.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

Result<std::shared_ptr<tunnel>> startTunnel(bool global, bool tun, const Node& node,
                                            const std::vector<std::string>& serviceDomains,
                                            std::shared_ptr<core::LogSink> log, const std::string& tunHelper) {
  auto listen = pickListen();
  if (!listen) return fail(listen.error());
  auto doc = buildCoreConfig(node, global, tun, *listen, serviceDomains, tunHelper);
  if (!doc) return fail(doc.error());

  // From here on, each failure path must call cancel itself until a tunnel holds it.
  auto [ctx, cancel] = core::Context::withCancel(core::Context::withRegistry(core::Context::background(), core::standardRegistry()));
  auto options = core::readOptions(*ctx, *doc);
  if (!options) {
    cancel();
    return fail("配置错误：" + options.error().text);
  }
  auto inst = core::Instance::create(ctx, *options, {}, std::move(log));
  if (!inst) {
    cancel();
    return fail(friendlyErr(inst.error().text, tun));
  }
  auto t = std::make_shared<tunnel>(*listen, tun);
  t->cancel_ = cancel;
  // The instance holds the tracker without owning the tunnel: the tunnel owns the instance.
  (*inst)->addTracker(std::shared_ptr<core::ConnectionTracker>(std::shared_ptr<void>(), t.get()));
  // Likewise the link reports: closing the instance ends them before the tunnel goes.
  (*inst)->onLinkChange([raw = t.get()](const core::LinkReport& r) { raw->reportLink(r); });
  // The instance is still local here, so a failed start closes it by hand in the same order as
  // close(). Clearing cancel_ keeps the tunnel's destructor from cancelling a second time.
  if (auto st = (*inst)->start(); !st) {
    (*inst)->close();
    cancel();
    t->cancel_ = nullptr;
    return fail(friendlyErr(st.error().text, tun));
  }
  // Ownership passes to the tunnel only after a successful start; from now on close() ends both.
  t->inst_ = std::move(*inst);
  return t;
}

std::string linkFaultText(core::LinkFault fault) {
  switch (fault) {
    case core::LinkFault::Refused:
      return "节点服务器拒绝了连接，请更换节点后重试";
    case core::LinkFault::Certificate:
      return "节点服务器证书校验失败，请更换节点或联系客服";
    case core::LinkFault::Auth:
      return "节点认证失败，请刷新套餐后重试";
    // Covers Unreachable and whatever other fault has no text of its own.
    default:
      return "无法连接到节点服务器，请检查网络或更换节点";
  }
}

Error friendlyErr(const std::string& text, bool tun) {
  // Plain case-sensitive substring search, which is why differently cased spellings are listed
  // separately. The TUN test comes first and only applies with TUN on: a "permission" error
  // without TUN falls through to the general message, which carries the core's text.
  auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
  // Linux says "operation not permitted" where the TUN device or its routes need
  // CAP_NET_ADMIN: the same cause as the other systems' "permission" texts.
  if (tun && (has("Access is denied") || has("access denied") || has("wintun") || has("permission") ||
              has("operation not permitted"))) {
    return Error("开启虚拟网卡需要管理员权限，请在提示中点击\"是\"");
  }
  if (has("address already in use") || has("Only one usage")) {
    return Error("本地端口被占用，请关闭其他代理软件后重试");
  }
  return Error("启动失败：" + text);
}

}  // namespace tavrel
