// The "hysteria2" outbound: TCP over QUIC streams and UDP over QUIC datagrams through one
// lazily opened, shared connection to a Hysteria2 server.
#pragma once

#include <memory>

#include "core/hysteria2/client.h"
#include "core/link.h"
#include "core/outbound.h"

namespace tavrel::core::hy2 {

class Hysteria2Outbound final : public Outbound, public LinkWatched {
 public:
  Hysteria2Outbound(asio::any_io_executor ex, Options options, Logger log = {},
                    std::shared_ptr<const LinkListener> links = nullptr);
  ~Hysteria2Outbound() override;

  const std::string& tag() const override { return client_->options().tag; }
  const std::string& type() const override;

  asio::awaitable<Result<std::unique_ptr<Stream>>> dialTcp(const Destination& to) override;
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> listenUdp(const Destination& to) override;
  void close() override;
  asio::awaitable<LinkReport> checkLink() override;
  void setLinkListener(std::shared_ptr<const LinkListener> listener) override;
  void networkChanged(bool wake) override;

  // The shared connection as tests watch it: none (never made, or closed since), open with
  // packets of ours under way, or open and quiet.
  enum class Link { None, Busy, Quiet };
  asio::awaitable<Link> link();
  // Connections open to the server (the shared one, and a spare while it is starved: see
  // Client::streamSession), and the bytes received on the shared one that nobody has read.
  struct Connections {
    size_t open = 0;
    uint64_t unread = 0;
  };
  asio::awaitable<Connections> connections();

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace tavrel::core::hy2
