// Building the smart-mode document (every mainland block included) sits on the connect path.
#include <benchmark/benchmark.h>

#include "connection/coreconfig.h"

namespace {

// The node and the domains are made once outside the loop, so the time covers building the
// document alone.
void BM_BuildSmartConfig(benchmark::State& state) {
  const tavrel::Node node{.Name = "bench",
                          .Host = "hy2.example.test",
                          .Port = "443",
                          .Auth = "secret",
                          .SNI = "hy2.example.test",
                          .PinSHA = "AB:CD:EF"};
  const std::vector<std::string> domains = {"account.example.test", "www.example.test"};
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = tavrel::buildCoreConfig(node, false, true, "127.0.0.1:17890", domains);
    if (!doc) {
      // SkipWithError marks the run as failed but does not leave a range-for loop, hence the
      // break.
      state.SkipWithError(doc.error().text().c_str());
      break;
    }
    // The document dies with each pass, so its size is kept here for the counter.
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildSmartConfig)->Unit(benchmark::kMillisecond);

void BM_ChinaCIDRs(benchmark::State& state) {
  // Passing the list straight to DoNotOptimize keeps the call from being removed.
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::chinaCIDRs());
}
BENCHMARK(BM_ChinaCIDRs)->Unit(benchmark::kMicrosecond);

}  // namespace
