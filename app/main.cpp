// Start-up. The window, tray and page bridge come with the desktop backend; until then the
// program opens its settings and its log, builds the service and reports that it has no
// window yet.
#include <cstdio>

#include "platform/admin.h"
#include "platform/endpoints.h"
#include "platform/logfile.h"
#include "platform/system.h"
#include "service.h"
#include "state/store.h"

int main() {
  using namespace tavrel;
  // A copy started by a relaunch lets the old one finish quitting before anything else.
  waitForParentExit(processArguments());
  EventTable events;
  AppService::registerEvents(events);
  ProcessFacts facts = ProcessFacts::current();
  auto store = Store::open(facts);

  // Without a log file the program still runs; the core's warnings then go to stderr.
  std::shared_ptr<core::LogSink> log;
  if (auto dir = logDir(facts)) {
    if (auto file = RotatingFileSink::open(*dir)) {
      log = *file;
    } else {
      std::fprintf(stderr, "tavrel: no log file: %s\n", file.error().text().c_str());
    }
  }

  ProcessRunner runner;
  AppService service(*store, facts, defaultEndpoints(), runner, Clock::system(), log);
  (void)service;
  std::fprintf(stderr, "tavrel %s: the desktop window is not built yet\n", programVersion().c_str());
  return 1;
}
