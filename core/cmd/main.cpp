// tavrel-core: checks or runs a configuration document.
//   tavrel-core check -c FILE   exit 0 when the document reads and the instance can be built
//   tavrel-core run -c FILE     runs until SIGINT or SIGTERM, then shuts down cleanly
//   tavrel-core --help          what the commands do, with a small document
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/core.h"

namespace {

using namespace tavrel::core;

constexpr const char* kHelp =
    "usage: tavrel-core check -c FILE\n"
    "       tavrel-core run -c FILE\n"
    "       tavrel-core --help\n"
    "\n"
    "Reads a JSON configuration document (log, dns, inbounds, outbounds, route).\n"
    "  check   read the document and build everything it names, then exit:\n"
    "          status 0 when it is usable, 1 with the reason on stderr when not\n"
    "  run     start the listeners and serve until SIGINT or SIGTERM\n"
    "\n"
    "A small document: a mixed HTTP/SOCKS listener that sends everything direct.\n"
    "  {\"inbounds\": [{\"type\": \"mixed\", \"listen\": \"127.0.0.1\", \"listen_port\": 1080}],\n"
    "   \"outbounds\": [{\"type\": \"direct\", \"tag\": \"direct\"}]}\n";

int usage() {
  std::cerr << kHelp;
  return 2;
}

bool isHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "help") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (isHelp(argv[i])) {
      std::cout << kHelp;
      return 0;
    }
  }
  if (argc != 4 || std::strcmp(argv[2], "-c") != 0) return usage();
  const std::string command = argv[1];
  if (command != "check" && command != "run") return usage();

  const std::string path = argv[3];
  std::error_code fsError;
  if (std::filesystem::is_directory(path, fsError)) {
    std::cerr << "tavrel-core: " << path << " is a folder, not a configuration document\n";
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "tavrel-core: cannot read " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();

  // Signals go to sigwait below, never to the instance's thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto [ctx, cancel] = Context::withCancel(Context::withRegistry(Context::background(), standardRegistry()));
  auto options = readOptions(*ctx, text.str());
  if (!options) {
    std::cerr << "tavrel-core: " << options.error().text << "\n";
    return 1;
  }
  auto inst = Instance::create(ctx, *options);
  if (!inst) {
    std::cerr << "tavrel-core: " << inst.error().text << "\n";
    return 1;
  }
  // Valid, but a running core would serve nobody: say so rather than sit silent.
  if (options->inbounds.empty()) {
    std::cerr << "tavrel-core: the document has no inbounds: it listens on nothing\n";
    if (command == "run") return 1;
  }
  if (command == "check") return 0;

  if (auto st = (*inst)->start(); !st) {
    std::cerr << "tavrel-core: start: " << st.error().text << "\n";
    return 1;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*inst)->close();
  cancel();
  return 0;
}
