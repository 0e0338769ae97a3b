#include "core/hysteria2/client.h"

#include <charconv>
#include <random>

namespace tavrel::core::hy2 {
namespace {

constexpr int kAuthOk = 233;
constexpr size_t kUdpQueue = 256;

std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

std::string randomPadding(size_t min, size_t max) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<size_t> len(min, max);
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string out(len(rng()), 'A');
  for (char& c : out) c = kAlphabet[pick(rng())];
  return out;
}

void Session::dispatch(std::span<const uint8_t> datagram) {
  auto msg = parseUdpMessage(datagram);
  if (!msg) return;  // malformed: dropped like a bad UDP packet
  auto it = udpSessions.find(msg->session);
  if (it == udpSessions.end()) return;
  auto state = it->second.lock();
  if (!state || state->closed) {
    udpSessions.erase(it);
    return;
  }
  auto packet = state->reassembler.feed(*msg);
  if (!packet || state->queue.size() >= kUdpQueue) return;
  state->queue.push_back(std::move(*packet));
  state->readable.notify();
}

Client::Client(asio::any_io_executor ex, Options options, Logger log)
    : strand_(asio::make_strand(ex)), options_(std::move(options)), log_(std::move(log)) {}

std::unexpected<Error> Client::warn(std::string text) const {
  log_.warn([&] { return "hysteria2[" + options_.tag + "]: " + text; });
  return fail(std::move(text));
}

void Client::shutdown() {
  shutDown_ = true;
  if (current_) current_->conn->close();
  current_.reset();
}

asio::awaitable<Result<std::shared_ptr<Session>>> Client::session() {
  if (shutDown_) co_return fail("the outbound is closed");
  if (current_ && !current_->conn->closed()) co_return current_;
  if (connecting_) {
    while (connecting_) co_await connected_.wait();
    if (current_ && !current_->conn->closed()) co_return current_;
    co_return fail(lastError_);
  }
  connecting_ = true;
  auto result = co_await connect();
  connecting_ = false;
  if (result && shutDown_) {
    (*result)->conn->close();
    result = fail(lastError_ = "the outbound is closed");
  } else if (result) {
    current_ = *result;
  } else {
    current_.reset();
    lastError_ = result.error().text;
    warn(lastError_);
  }
  connected_.notify();
  co_return result;
}

asio::awaitable<Result<std::shared_ptr<Session>>> Client::connect() {
  const std::string where = options_.server + ":" + std::to_string(options_.port);
  asio::ip::udp::resolver resolver(strand_);
  std::error_code ec;
  const std::string service = std::to_string(options_.port);
  auto endpoints =
      co_await resolver.async_resolve(options_.server, service, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || endpoints.empty())
    co_return fail("cannot resolve the server " + where + ": " + (ec ? ec.message() : "no address"));

  quic::Config cfg;
  cfg.server = endpoints.begin()->endpoint();
  cfg.tls.serverName = options_.sni.empty() ? options_.server : options_.sni;
  cfg.tls.alpn = "h3";
  cfg.tls.insecure = options_.insecure;
  cfg.tls.pin = options_.pin;
  cfg.tls.caFile = options_.caFile;
  cfg.socketMark = options_.socketMark;
  cfg.handshakeTimeout = options_.handshakeTimeout;
  cfg.idleTimeout = options_.idleTimeout;
  cfg.keepAlive = options_.keepAlive;
  cfg.busyKeepAlive = options_.busyKeepAlive;
  cfg.unansweredTimeout = options_.unansweredTimeout;
  cfg.sendRate = options_.sendRate;
  if (log_.enabled(LogLevel::Trace)) {
    cfg.trace = [log = log_, tag = options_.tag](std::string_view line) {
      log.trace([&] { return "hysteria2[" + tag + "] quic: " + std::string(line); });
    };
  }
  auto conn = quic::Connection::create(strand_, std::move(cfg));
  auto connected = co_await conn->connect();
  if (!connected) co_return fail("cannot connect to " + where + ": " + connected.error().text);

  std::vector<quic::Header> headers{
      {":method", "POST"},
      {":scheme", "https"},
      {":authority", "hysteria"},
      {":path", "/auth"},
      {"hysteria-auth", options_.password},
      {"hysteria-cc-rx", std::to_string(options_.receiveRate)},
      {"hysteria-padding", randomPadding(256, 2047)},
  };
  auto resp = co_await conn->request(headers, options_.requestTimeout);
  if (!resp) {
    conn->close();
    co_return fail("authentication with " + where + " failed: " + resp.error().text);
  }
  if (resp->status != kAuthOk) {
    conn->close();
    co_return fail("authentication with " + where + " failed: the server answered status " +
                   std::to_string(resp->status) + " (wrong password?)");
  }
  auto session = std::make_shared<Session>();
  session->conn = conn;
  for (const auto& [name, value] : resp->headers) {
    if (name == "hysteria-udp") session->udp = value == "true";
    // The server's own receive limit caps a fixed rate of ours ("auto" or 0: it sets none).
    if (name == "hysteria-cc-rx" && options_.sendRate) {
      uint64_t limit = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
      if (ec == std::errc{} && end == value.data() + value.size() && limit > 0 && limit < options_.sendRate)
        conn->setSendRate(limit);
    }
  }
  std::weak_ptr<Session> weak = session;
  conn->onDatagram = [weak](std::span<const uint8_t> d) {
    if (auto s = weak.lock()) s->dispatch(d);
  };
  co_return session;
}

}  // namespace tavrel::core::hy2
