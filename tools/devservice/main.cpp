// tavrel-devservice: the local account service with one demo account whose subscription
// holds one server (usually a local Hysteria2 test server). Runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "devservice/devservice.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: tavrel-devservice --node-host HOST --node-port PORT --node-password PW\n"
               "         [--node-sni NAME] [--node-pin HEX] [--node-insecure] [--node-name NAME]\n"
               "         [--listen ADDR] [--port N] [--email E] [--password P] [--base64]\n"
               "         [--plan-expired]\n"
               "         [--update-version V --update-archive FILE]\n"
               "Serves the account API on http://ADDR:N (127.0.0.1, a free port by default).\n"
               "Without --password the demo account gets a random password, printed at start.\n"
               "With --update-version, /update/version.json offers FILE as that version.\n");
}

// Gives two characters per byte, so 8 bytes make 16. get() returns a negative value when the
// device cannot be opened or read, and the program then ends instead of using a weaker source.
std::string randomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    const int c = in.get();
    if (c < 0) std::exit(1);
    out += {hex[c >> 4], hex[c & 15]};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel::dev;
  ServerEntry node;
  node.name = "本地测试节点";
  std::string listen = "127.0.0.1", email = "demo@tavrel.test", password;
  int port = 0;
  bool base64 = false;
  bool planExpired = false;  // the plan ended yesterday: for the expiry paths of the page
  std::string updateVersion, updateArchive;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on, so the loop does not read the value as an option. It exits by itself, since a
    // lambda that returns a string cannot make main return.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--node-host") node.host = value();
    else if (a == "--node-port") node.port = std::atoi(value().c_str());
    else if (a == "--node-password") node.password = value();
    else if (a == "--node-sni") node.sni = value();
    else if (a == "--node-pin") node.pin = value();
    else if (a == "--node-name") node.name = value();
    else if (a == "--node-insecure") node.insecure = true;
    else if (a == "--listen") listen = value();
    else if (a == "--port") port = std::atoi(value().c_str());
    else if (a == "--email") email = value();
    else if (a == "--password") password = value();
    else if (a == "--base64") base64 = true;
    else if (a == "--plan-expired") planExpired = true;
    else if (a == "--update-version") updateVersion = value();
    else if (a == "--update-archive") updateArchive = value();
    else {
      usage();
      return 2;
    }
  }
  // atoi gives 0 for text that is not a number, so "--node-port abc" is refused here. Without the
  // option the port stays at ServerEntry's default, 443; the password has no default and must be
  // given.
  if (node.password.empty() || node.port <= 0 || node.port > 65535) {
    usage();
    return 2;
  }
  if (password.empty()) password = randomHex(8);

  // Block the stop signals before any thread starts, so sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // New threads inherit this mask. A server thread with the signals unblocked could take one, and
  // its default action would kill the process without running destructors.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto svc = DevService::start(listen, port);
  if (!svc) {
    std::fprintf(stderr, "tavrel-devservice: cannot listen on %s:%d\n", listen.c_str(), port);
    return 1;
  }
  // The token is new on each run, so the document's address changes too and a client must sign in
  // again.
  svc->setAccount(email, password, randomHex(16));
  const long long now = static_cast<long long>(std::time(nullptr));
  // Times are Unix seconds, 86400 to a day: the plan ended a day ago or has 30 days left. The
  // allowance is 100 GiB, 107374182400 bytes; the LL suffix keeps the shift from overflowing int.
  svc->setSubscription({{"plan_id", 1},
                        {"plan", {{"name", "演示套餐"}}},
                        {"email", email},
                        {"expired_at", planExpired ? now - 86400 : now + 30LL * 86400},
                        {"u", 0},
                        {"d", 0},
                        {"transfer_enable", 100LL << 30},
                        {"reset_day", 30}});
  svc->setDocument(nodeURI(node) + "\n", base64);
  if (!updateVersion.empty()) {
    std::ifstream in(updateArchive, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "tavrel-devservice: cannot read %s\n", updateArchive.c_str());
      return 1;
    }
    // The extra parentheses keep this from being parsed as a function declaration. The whole
    // archive is held in memory, as offerUpdate needs it for the hash and size.
    const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    svc->offerUpdate(updateVersion, archive, "本地开发版本");
  }

  std::printf("origin %s\nemail %s\npassword %s\n", svc->origin().c_str(), email.c_str(),
              password.c_str());
  // Flushed before the wait below, so a script reading through a pipe gets the origin and password
  // at once.
  std::fflush(stdout);
  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives. Returning then destroys svc, which stops the server
  // and joins its thread.
  sigwait(&stop, &sig);
  return 0;
}
