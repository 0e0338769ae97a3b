// Start-up. The window, tray and page bridge come with the desktop backend; until then the
// program opens its settings, builds the service and reports that it has no window yet.
#include <cstdio>

#include "platform/endpoints.h"
#include "service.h"
#include "state/store.h"
#include "platform/system.h"

int main() {
  using namespace tavrel;
  EventTable events;
  AppService::registerEvents(events);
  ProcessFacts facts = ProcessFacts::current();
  auto store = Store::open(facts);
  ProcessRunner runner;
  AppService service(*store, facts, defaultEndpoints(), runner);
  (void)service;
  std::fprintf(stderr, "tavrel %s: the desktop window is not built yet\n", programVersion().c_str());
  return 1;
}
