#include "core/dns/transports.h"

namespace tavrel::core {

// Filled in with the GnuTLS stream; until then these servers read but do not answer.
Result<std::unique_ptr<DnsTransport>> makeTlsTransport(const DnsServerOptions& o, const DnsTransportEnv&) {
  class Pending final : public DnsTransport {
   public:
    explicit Pending(std::string type) : type_(std::move(type)) {}
    asio::awaitable<Result<std::string>> exchange(std::string) override {
      co_return fail("dns " + type_ + " transport not available");
    }

   private:
    std::string type_;
  };
  return std::make_unique<Pending>(o.type);
}

Result<std::unique_ptr<DnsTransport>> makeHttpsTransport(const DnsServerOptions& o,
                                                         const DnsTransportEnv& env) {
  return makeTlsTransport(o, env);
}

}  // namespace tavrel::core
