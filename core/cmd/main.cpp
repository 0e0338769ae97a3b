// tavrel-core: checks or runs a configuration document.
//   tavrel-core check -c FILE   exit 0 when the document reads and the instance can be built
//   tavrel-core run -c FILE     runs until SIGINT or SIGTERM, then shuts down cleanly
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/core.h"

namespace {

using namespace tavrel::core;

int usage() {
  std::cerr << "usage: tavrel-core check -c FILE\n       tavrel-core run -c FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[2], "-c") != 0) return usage();
  const std::string command = argv[1];
  if (command != "check" && command != "run") return usage();

  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::cerr << "tavrel-core: cannot read " << argv[3] << ": " << std::strerror(errno) << "\n";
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
