// The impairment relay as a command, for bench/hy2_compare: relays UDP between a loopback
// port and a server with loss, delay, jitter, reordering, duplication and a rate cap applied
// the same way both ways. Prints "listening PORT" once ready. Each line "counters" read on
// stdin is answered on stdout with "counters" and the packets received, dropped and sent
// and the bytes received, toward the server (up), then from it (down). Exits when stdin
// closes and then prints its counters and CPU seconds on stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "support/impair_relay.h"

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "impair_relay: %s\n"
               "usage: impair_relay --server HOST:PORT [--listen PORT] [--delay-ms N] [--jitter-ms N]\n"
               "                    [--loss-pct P] [--reorder-pct P] [--dup-pct P] [--rate-mbit N] [--seed N]\n",
               why);
  std::exit(2);
}

double number(const char* flag, const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (!end || *end || v < 0) usage((std::string("bad value for ") + flag).c_str());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  double listen = 0, delayMs = 0, jitterMs = 0, loss = 0, reorder = 0, dup = 0, rateMbit = 0, seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + a).c_str());
    const char* v = argv[++i];
    if (a == "--server") server = v;
    else if (a == "--listen") listen = number("--listen", v);
    else if (a == "--delay-ms") delayMs = number("--delay-ms", v);
    else if (a == "--jitter-ms") jitterMs = number("--jitter-ms", v);
    else if (a == "--loss-pct") loss = number("--loss-pct", v);
    else if (a == "--reorder-pct") reorder = number("--reorder-pct", v);
    else if (a == "--dup-pct") dup = number("--dup-pct", v);
    else if (a == "--rate-mbit") rateMbit = number("--rate-mbit", v);
    else if (a == "--seed") seed = number("--seed", v);
    else usage(("unknown option " + a).c_str());
  }
  const auto colon = server.rfind(':');
  if (colon == std::string::npos) usage("--server HOST:PORT is required");
  std::error_code ec;
  const auto addr = asio::ip::make_address(server.substr(0, colon), ec);
  if (ec) usage("--server needs an IP address");
  const auto port = static_cast<uint16_t>(number("--server", server.substr(colon + 1).c_str()));

  tavrel::test::Impairment imp;
  imp.lossPct = loss;
  imp.delay = std::chrono::microseconds(static_cast<int64_t>(delayMs * 1000));
  imp.jitter = std::chrono::microseconds(static_cast<int64_t>(jitterMs * 1000));
  imp.reorderPct = reorder;
  imp.duplicatePct = dup;
  imp.rateBytesPerSec = static_cast<uint64_t>(rateMbit * 1e6 / 8);
  tavrel::test::ImpairRelay relay({addr, port}, imp, imp, static_cast<uint64_t>(seed), static_cast<uint16_t>(listen));
  std::printf("listening %u\n", relay.port());
  std::fflush(stdout);
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    if (std::strcmp(line, "counters\n") != 0) continue;
    const auto u = relay.upCounters(), d = relay.downCounters();
    std::printf("counters %llu %llu %llu %llu %llu %llu %llu %llu\n", (unsigned long long)u.received,
                (unsigned long long)u.dropped, (unsigned long long)u.sent, (unsigned long long)u.receivedBytes,
                (unsigned long long)d.received, (unsigned long long)d.dropped, (unsigned long long)d.sent,
                (unsigned long long)d.receivedBytes);
    std::fflush(stdout);
  }
  const auto up = relay.upCounters(), down = relay.downCounters();
  std::fprintf(stderr, "up: %llu received, %llu dropped, %llu sent; down: %llu received, %llu dropped, %llu sent; cpu %.2f s\n",
               (unsigned long long)up.received, (unsigned long long)up.dropped, (unsigned long long)up.sent,
               (unsigned long long)down.received, (unsigned long long)down.dropped, (unsigned long long)down.sent,
               relay.cpuSeconds());
  return 0;
}
