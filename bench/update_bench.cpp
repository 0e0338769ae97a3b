// Update download-and-verify throughput: the program's InstallUpdate path (HTTPS download in
// 64 KiB writes with a running SHA-256) against `curl -o` followed by `sha256sum`, on the
// same archive from the same local HTTPS server, alternating, in one run. Also the cost of
// the progress events: CPU per event as the shell receives it (type check and JSON), against
// the download's own CPU.
//
//   build/bench/update_bench [--size-mib N] [--runs N]
//
// Loopback only. Prints medians and ratios, and the machine's load around the run.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/bundle.h"
#include "platform/system.h"
#include "support/test_pki.h"
#include "update/updater.h"

using namespace tavrel;
using Sec = std::chrono::duration<double>;

namespace {

// Writes the high four bits of each byte first, in lower case: 0xa7 becomes "a7". The case matters
// because the result is compared directly with what sha256sum prints.
std::string hexDigest(const std::string& data) {
  unsigned char d[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

// User plus system time. RUSAGE_THREAD covers the calling thread only, and RUSAGE_CHILDREN covers
// only children that have ended and been waited for, so callers take a difference around the work
// they measure.
double cpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Takes a copy, so the caller's order is untouched. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Run {
  double seconds = 0;
  double cpu = 0;  // of the downloading thread, or of curl and sha256sum together
  size_t events = 0;
};

}  // namespace

int main(int argc, char** argv) {
  size_t sizeMiB = 200;
  int runs = 3;
  // Arguments are read as name and value pairs. A pair with an unknown name is skipped, and so is
  // a last name without a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size-mib") sizeMiB = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  const std::string loadBefore = loadavg();

  std::string body(sizeMiB << 20, '\0');
  // The fixed seed gives the same archive bytes for a given size on every run, and random content
  // leaves nothing for compression to shrink.
  std::mt19937_64 gen(7);
  // The size is a whole number of MiB, so steps of eight bytes fill it to the end.
  for (size_t i = 0; i + 8 <= body.size(); i += 8) {
    const uint64_t v = gen();
    std::memcpy(body.data() + i, &v, 8);
  }
  const std::string digest = hexDigest(body);

  auto pki = test::makeTestPki({"127.0.0.1"});
  httplib::SSLServer server(pki.certFile.c_str(), pki.keyFile.c_str());
  server.Get("/a.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/zip",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Sends at most 256 KiB per call; the server calls again with a
                               // higher offset until the body is complete. The body is captured by
                               // reference and must outlive the server.
                               return sink.write(body.data() + offset, std::min<size_t>(length, 256 * 1024));
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string url = "https://" + host + "/a.zip";
  const std::string manifest = nlohmann::json{{"macos-amd64",
                                               {{"version", "9.0.0"}, {"url", url}, {"sha256", digest},
                                                {"size", body.size()}}}}.dump();
  // Added only now because the manifest contains the port, which is known after binding. The first
  // request for it comes later, from ours.
  server.Get("/update/version.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });

  const std::string work = (std::filesystem::temp_directory_path() / ("update-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(work);
  ProcessFacts facts;
  facts.euid = ::geteuid();
  facts.tmpDir = work;
  facts.ownPath = work + "/tavrel";  // not in a bundle: the install stops right after verifying
  Endpoints endpoints;
  endpoints.manifestURLs = {"https://" + host + "/update/version.json"};
  // The entry includes the port, since allowedUpdateURL compares everything between the scheme and
  // the first slash.
  endpoints.updateHosts = {host};
  ProcessRunner runner;

  // Makes a new Updater for each run. CheckUpdate comes before InstallUpdate and stays outside the
  // timing, so the figures cover the download and its verification but not the manifest request.
  auto ours = [&](Clock& clock) {
    std::atomic<size_t> events{0};
    Updater::Hooks hooks;
    hooks.send = [&](const std::string& name, const EventPayload& p) {
      // What the shell does with every event: type check and JSON.
      if (name == "update-progress") {
        (void)payloadJson(p).dump();
        ++events;
      }
    };
    Updater up(endpoints, facts, runner, clock, hooks, Updater::Options{pki.caFile, "", {}});
    if (!up.CheckUpdate()) {
      std::fprintf(stderr, "update_bench: the manifest check failed\n");
      std::exit(1);
    }
    // The HTTPS server runs on other threads of this same process; counting this thread alone
    // keeps the server's CPU out of the figure.
    const double cpu0 = cpuSeconds(RUSAGE_THREAD);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = up.InstallUpdate();
    Run run{Sec(std::chrono::steady_clock::now() - t0).count(), cpuSeconds(RUSAGE_THREAD) - cpu0, events.load()};
    // The expected end is the kNotInBundle error, which comes after verification. Any other
    // outcome, success included, means the run did not measure what it should, so the program
    // stops.
    if (r || r.error().text() != kNotInBundle) {
      std::fprintf(stderr, "update_bench: unexpected result: %s\n", r ? "success" : r.error().text().c_str());
      std::exit(1);
    }
    return run;
  };
  auto theirs = [&] {
    const std::string file = work + "/curl.zip";
    // The children's total grows as curl and sha256sum are reaped, so the difference across both
    // calls is their combined CPU time.
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    // The --noproxy "*" option keeps proxy settings in the environment from diverting the loopback
    // download, and --cacert makes curl accept the test certificate.
    auto dl = runner.run("/usr/bin/curl", {"-sS", "--noproxy", "*", "--cacert", pki.caFile, "-o", file, url});
    auto sum = runner.run("/usr/bin/sha256sum", {file});
    Run run{Sec(std::chrono::steady_clock::now() - t0).count(), cpuSeconds(RUSAGE_CHILDREN) - cpu0, 0};
    // The output of sha256sum starts with 64 hex digits, followed by the file name, so only those
    // digits are compared.
    if (!dl || dl->exitCode != 0 || !sum || sum->out.substr(0, 64) != digest) {
      std::fprintf(stderr, "update_bench: curl or sha256sum failed\n");
      std::exit(1);
    }
    std::filesystem::remove(file);
    return run;
  };

  std::vector<double> oursS, oursCpu, theirsS, theirsCpu;
  size_t oursEvents = 0;
  // The two ways take turns, so a slow change in machine load touches both. The event count kept
  // is that of the last run.
  for (int i = 0; i < runs; ++i) {
    Run a = ours(Clock::system());
    Run b = theirs();
    oursS.push_back(a.seconds), oursCpu.push_back(a.cpu), oursEvents = a.events;
    theirsS.push_back(b.seconds), theirsCpu.push_back(b.cpu);
  }
  // listen_after_bind returns only once the server is stopped, so stop has to come before join.
  server.stop();
  serving.join();
  std::filesystem::remove_all(work);
  std::filesystem::remove_all(pki.dir);

  // One progress event as the shell handles it, many times over.
  constexpr int kEvents = 200000;
  EventTable table;
  // The name is registered with its payload type first, as accepts checks each event against this
  // table.
  table.registerEvent("update-progress", PayloadType::UpdateProgress);
  const double e0 = cpuSeconds(RUSAGE_THREAD);
  // Adding up the JSON sizes keeps the serialised text in use and also gives the average size
  // printed at the end.
  size_t sink = 0;
  for (int i = 0; i < kEvents; ++i) {
    const EventPayload p = UpdateProgress{i, 1 << 30, "downloading", ""};
    if (table.accepts("update-progress", p)) sink += payloadJson(p).dump().size();
  }
  const double perEvent = (cpuSeconds(RUSAGE_THREAD) - e0) / kEvents;

  const double mib = static_cast<double>(sizeMiB);
  std::printf("archive %zu MiB over local HTTPS, %d runs, medians\n", sizeMiB, runs);
  std::printf("%-34s %10s %12s %8s\n", "", "MiB/s", "CPU s/GiB", "events");
  // With 200 MiB, a median of 0.5 s gives 400 MiB/s, and 0.3 s of CPU gives 0.3 * 1024 / 200,
  // about 1.54 s per GiB.
  std::printf("%-34s %10.1f %12.2f %8zu\n", "ours (InstallUpdate to verified)", mib / median(oursS),
              median(oursCpu) * 1024 / mib, oursEvents);
  std::printf("%-34s %10.1f %12.2f %8s\n", "curl -o + sha256sum", mib / median(theirsS),
              median(theirsCpu) * 1024 / mib, "-");
  // The times are divided the other way round because speed is the inverse of time: 0.8 s for
  // theirs and 0.5 s for ours give 1.60, so above 1 ours is faster.
  std::printf("throughput ratio ours/theirs: %.2f\n", median(theirsS) / median(oursS));
  // The share is cost per event times events, over the download's CPU: 2 us times 100 events
  // against 0.2 s is 0.1%.
  std::printf("progress events: %.2f us CPU each (%zu bytes of JSON made); %zu events cost %.4f%% of the download's CPU\n",
              perEvent * 1e6, sink / kEvents, oursEvents, 100.0 * perEvent * static_cast<double>(oursEvents) / median(oursCpu));
  std::printf("load average before: %s, after: %s (2 cores)\n", loadBefore.c_str(), loadavg().c_str());
  return 0;
}
