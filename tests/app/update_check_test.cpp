// The update check: version order, the download host rule, the manifest's locations over
// real local HTTPS, signed manifests, and the periodic announcement.
#include <gtest/gtest.h>

#include "devservice/devservice.h"
#include "service.h"
#include "shell/methods.h"
#include "support/fake_shell.h"
#include "text.h"
#include "update/version.h"
#include "update_fixture.h"
#include "support/paths.h"

using namespace tavrel;
using namespace tavrel::testing;

namespace {

TEST(UpdateVersion, CompareVersion) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 2.10.0 is above 2.9.9, and absent or empty parts count as 0:
  // "1..2" equals 1.0.2. Only one small leading v is dropped. "V2.3.0" thus has a first part that
  // reads as 0 and ranks below 2.2.0. A number too large to hold also reads as 0.
  const Case cases[] = {
      {"2.10.0", "2.9.9", 1},  {"v2.10", "2.9", 1},     {"2.2", "2.2.0", 0},   {"v2.3.0", "2.3.0", 0},
      {" 2.3.0\t", "2.3.0", 0}, {"V2.3.0", "2.2.0", -1}, {"V2", "0", 0},        {"2.3.0-beta", "2.3.0", 0},
      {"2.3.x", "2.3.0", 0},   {"0-beta", "0", 0},      {"2.2.0", "2.2.1", -1}, {"vv2", "0", 0},
      {"", "0.0", 0},          {"1..2", "1.0.2", 0},    {"-1", "0", -1},        {"99999999999999999999", "0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, which also covers the equal cases, where both orders
    // give 0.
    EXPECT_EQ(compareVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(UpdateVersion, AllowedUpdateURL) {
  const std::vector<std::string> hosts{"dl.tavrel.test", "www.tavrel.test"};
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"https://dl.tavrel.test/update/a.zip", true},
      {"https://www.tavrel.test/x", true},
      {"https://dl.tavrel.test", true},
      {"https://dl.tavrel.test/", true},
      {"http://dl.tavrel.test/update/a.zip", false},
      {"HTTPS://dl.tavrel.test/a.zip", false},
      {"https://dl.tavrel.test:443/a.zip", false},
      {"https://user@dl.tavrel.test/a.zip", false},
      {"https://DL.tavrel.test/a.zip", false},
      {"https://cdn.dl.tavrel.test/a.zip", false},
      {"https://dl.tavrel.test.evil.test/a.zip", false},
      {"https://dl.tavrel.test?x=/", false},
      {"https://", false},
      {"https:/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedUpdateURL(c.url, hosts), c.want) << c.url;
  // An empty host is refused even when the list itself holds an empty name.
  EXPECT_FALSE(allowedUpdateURL("https:///a.zip", {""}));
}

// Shared setup for the update tests: a local site, a clock moved by hand, and hooks that record
// what the updater announces. Tests change endpoints before calling make(), which builds a fresh
// Updater from the fixture's current values.
struct UpdateCheck : ::testing::Test {
  UpdateSite site;
  ManualClock clock;
  FakeRunner runner;
  UpdateHooks hooks;
  ProcessFacts facts;
  Endpoints endpoints;

  void SetUp() override {
    // The locations are tried in this order. Most tests leave the first path unserved, so their
    // checks fall through to the second.
    endpoints.manifestURLs = {site.url("/a/update/version.json"), site.url("/update/version.json")};
    endpoints.updateHosts = {site.host()};
  }
  // An empty key means that manifests need no signature; the signing test passes a real one.
  std::unique_ptr<Updater> make(std::string publicKey = "") {
    return std::make_unique<Updater>(endpoints, facts, runner, clock, hooks.hooks(),
                                     Updater::Options{site.caFile(), std::move(publicKey), {}});
  }
  // Builds the entry for one platform, not a whole manifest. Its download host "x" is not in
  // updateHosts, so a newer release made here passes a check but its install stops at the address
  // rule, unless the test sets another url.
  static nlohmann::json release(const std::string& version, const std::string& min = "") {
    return {{"version", version}, {"min_version", min}, {"url", "https://x/a.zip"},
            {"sha256", std::string(64, 'a')}, {"size", 1234}, {"notes", "第一行\n第二行"}};
  }
};

TEST_F(UpdateCheck, ManifestLocationsInOrder) {
  const std::string good = nlohmann::json{{"macos-amd64", release("2.3.0")}}.dump();
  // This is valid JSON when read whole, with notes of exactly 1 MiB and the wrapping on top. The
  // expected parse error therefore shows that the body was not taken in full.
  const std::string big = R"({"macos-amd64":{"version":"2.3.0","notes":")" + std::string(1 << 20, 'x') + R"("}})";
  struct Case {
    const char* name;
    std::optional<Served> first, second;
    std::string want;  // the version found, or a part of the error
  };
  // Any failure at the first location leads on to the second, and when both fail the last error is
  // the one reported: 503 followed by 404 gives "HTTP 404".
  const Case cases[] = {
      {"first answers", Served{200, good}, Served{200, "{}"}, "2.3.0"},
      {"404 then good", std::nullopt, Served{200, good}, "2.3.0"},
      {"500 then good", Served{500, good}, Served{200, good}, "2.3.0"},
      {"oversized", Served{200, big}, Served{200, big}, "parse error"},
      {"bad JSON", std::nullopt, Served{200, "{\"macos-amd64\":"}, "parse error"},
      {"not an object", std::nullopt, Served{200, "[1]"}, "not a JSON object"},
      {"wrong type", std::nullopt, Served{200, R"({"macos-amd64":{"version":"2.3.0","size":"1"}})"}, "\"size\""},
      {"missing platform", std::nullopt, Served{200, R"({"macos-arm64":{"version":"2.3.0"}})"}, "版本信息为空"},
      {"empty version", std::nullopt, Served{200, R"({"macos-amd64":{"version":"","url":"u"}})"}, "版本信息为空"},
      {"both fail", Served{503, ""}, Served{404, ""}, "HTTP 404"},
  };
  const httpClient http(httpClient::kDefaultTimeout, site.caFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The site keeps its answers between passes, so a case without a first answer must put a 404
    // over the one left by an earlier case.
    if (c.first) site.serve("/a/update/version.json", *c.first);
    else site.serve("/a/update/version.json", Served{404, ""});
    if (c.second) site.serve("/update/version.json", *c.second);
    auto got = fetchManifest(ManifestSource{http, endpoints.manifestURLs, ""}, clock);
    if (c.want == "2.3.0") {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->Version, "2.3.0");
      EXPECT_EQ(got->Notes, "第一行\n第二行");
      EXPECT_EQ(got->Size, 1234);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
    }
  }
  // Every request asks past caches and carries the time.
  const std::string t = "t=" + std::to_string(clock.unixNow()) + ";cache=no-cache";
  for (const auto& [path, query] : site.seen()) EXPECT_EQ(query, t) << path;
  // The first location answered for the first case, so the second was not asked then.
  EXPECT_EQ(site.seen().at(0).first, "/a/update/version.json");
  EXPECT_EQ(site.seen().at(1).first, "/a/update/version.json");
}

TEST_F(UpdateCheck, CheckUpdateReportsAvailableAndForce) {
  struct Case {
    const char* version;
    const char* min;
    bool available, force;
  };
  // The running version is 2.2.0. An update is available when the version is above that, and
  // forced when min is above it too. Version 2.4.0 with min 2.3.0 is forced, with min 2.2.0 it is
  // not, and 2.2.0 with min 2.3.0 is neither, as there is nothing newer to force.
  const Case cases[] = {
      {"2.2.0", "", false, false}, {"2.3.0", "", true, false},  {"2.4.0", "2.3.0", true, true},
      {"2.2.0", "2.3.0", false, false}, {"2.4.0", "2.2.0", true, false}, {"v2.10", "", true, false},
      {"2.1.9", "", false, false},
  };
  auto up = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " min " + c.min);
    site.manifest(release(c.version, c.min));
    auto info = up->CheckUpdate();
    ASSERT_TRUE(info.has_value()) << info.error().text();
    // The version is passed on as published, so "v2.10" keeps its v.
    EXPECT_EQ(*info, (UpdateInfo{c.available, c.force, "2.2.0", c.version, "第一行\n第二行", 1234}));
  }
}

TEST_F(UpdateCheck, FailedCheckKeepsTheLastRelease) {
  auto up = make();
  // With no successful check so far there is no release to install, and the call fails before any
  // download.
  EXPECT_EQ(up->InstallUpdate().error().text(), "请先检查更新");
  site.manifest(release("2.3.0"));  // its address is on no allowed host
  ASSERT_TRUE(up->CheckUpdate().has_value());
  site.serve("/update/version.json", Served{500, ""});
  auto failed = up->CheckUpdate();
  ASSERT_FALSE(failed.has_value());
  // CheckUpdate gives one fixed sentence, unlike fetchManifest, whose error carries the HTTP
  // status.
  EXPECT_EQ(failed.error().text(), "检查更新失败，请稍后重试");
  // The release of the earlier check is still the one an install takes.
  EXPECT_EQ(up->InstallUpdate().error().text(), "更新地址无效");
  EXPECT_TRUE(hooks.events().empty());
}

// A newer manifest reached through a redirect counts only when every hop is https; a plain
// http location of a development build may still redirect as it likes.
TEST_F(UpdateCheck, ManifestRedirectsStayOnHttps) {
  const std::string newer = nlohmann::json{{"macos-amd64", release("2.3.0")}}.dump();
  site.serve("/real.json", Served{200, newer});
  struct Case {
    const char* name;
    std::string first;   // the configured location
    std::string target;  // where it redirects
    bool found;
  };
  // The scheme of the configured location decides: starting from https, a hop to plain http makes
  // the check fail, while a plain http start may go either way.
  const Case cases[] = {
      {"https to https", site.url("/moved.json"), site.url("/real.json"), true},
      {"https to http", site.url("/moved.json"), site.plainURL("/real.json"), false},
      {"http to http", site.plainURL("/moved.json"), site.plainURL("/real.json"), true},
      {"http to https", site.plainURL("/moved.json"), site.url("/real.json"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served moved{302, ""};
    moved.location = c.target;
    // One serve() answers for the path on both the https and the plain address, so the same
    // redirect works for either kind of start.
    site.serve("/moved.json", moved);
    endpoints.manifestURLs = {c.first};
    // A new Updater for each case picks up the changed location and holds no release from the case
    // before.
    auto info = make()->CheckUpdate();
    ASSERT_EQ(info.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(info->Version, "2.3.0");
    }
  }
}

// An older or equal release is never installed, whatever the check took in; the check
// offers it as nothing new.
TEST_F(UpdateCheck, InstallRefusesWhatIsNotNewer) {
  for (const char* version : {"2.2.0", "v2.2", "2.1.9", "1.0"}) {
    SCOPED_TRACE(version);
    // The high minimum would force an update if it were looked at alone; Force must stay false
    // because the release is not newer.
    nlohmann::json rel = release(version, "9.0.0");
    // This address is on the allowed host, so the address rule cannot be what stops the install.
    rel["url"] = site.url("/dl/old.zip");
    site.manifest(rel);
    auto up = make();
    auto info = up->CheckUpdate();
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_FALSE(info->Available);
    EXPECT_FALSE(info->Force);
    auto r = up->InstallUpdate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "已是最新版本，无需更新");
  }
  // Nothing was fetched for it and nothing told the page.
  for (const auto& [path, query] : site.seen()) EXPECT_NE(path, "/dl/old.zip");
  EXPECT_TRUE(hooks.events().empty());
}

// Signs `file` with the tool the service's publishers use; returns the public key.
std::string signWithTool(const std::string& key, const std::string& file) {
  ProcessRunner run;
  const std::string tool = tavrel::test::sourcePath("tools/update-sign");
  // The key is made only on first use, so later calls with the same path sign with the same key.
  // The checks here are EXPECTs because gtest's ASSERT macros need a function that returns void.
  if (!std::filesystem::exists(key)) {
    EXPECT_EQ(run.run(tool, {"keygen", key})->exitCode, 0);
  }
  EXPECT_EQ(run.run(tool, {"sign", key, file})->exitCode, 0);
  auto pub = run.run(tool, {"pubkey", key});
  return std::string(trimSpace(pub->out));
}

TEST_F(UpdateCheck, SignedManifests) {
  TempDir dir;
  const std::string body = nlohmann::json{{"macos-amd64", release("2.3.0")}}.dump();
  writeFile(dir / "version.json", body);
  const std::string pub = signWithTool(dir / "k.pem", dir / "version.json");
  // Read now, because signing version.json with the second key further down writes the same .sig
  // file again.
  const std::string sig = readFile(dir / "version.json.sig");
  // The added space leaves the JSON's meaning alone but changes its bytes. Its signature must not
  // pass for body, since the signature covers the exact bytes.
  writeFile(dir / "other.json", body + " ");
  signWithTool(dir / "k.pem", dir / "other.json");
  const std::string otherBodySig = readFile(dir / "other.json.sig");
  const std::string otherPub = signWithTool(dir / "k2.pem", dir / "version.json");
  ASSERT_NE(pub, otherPub);

  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> sig;  // none: no signature file
    std::string want;                // empty: the check succeeds
  };
  // Without a key no signature is asked for. With one, a missing signature and a wrong one give
  // different errors, and a key that cannot be used fails the check rather than turning signing
  // off.
  const Case cases[] = {
      {"unsigned build, no signature", "", std::nullopt, ""},
      {"signed build, good signature", pub, sig, ""},
      {"signed build, no signature", pub, std::nullopt, "更新信息签名缺失"},
      {"signed build, signature of other bytes", pub, otherBodySig, "更新信息签名无效"},
      {"signed build, another key", otherPub, sig, "更新信息签名无效"},
      {"signed build, garbage", pub, std::string("not base64!"), "更新信息签名无效"},
      {"broken key setting", "AAAA", sig, "更新签名公钥无效"},
  };
  // With a single location, the error seen is that location's own and not one from a fallback.
  endpoints.manifestURLs = {site.url("/update/version.json")};
  const httpClient http(httpClient::kDefaultTimeout, site.caFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.serve("/update/version.json", Served{200, body});
    site.serve("/update/version.json.sig", c.sig ? Served{200, *c.sig} : Served{404, ""});
    auto got = fetchManifest(ManifestSource{http, endpoints.manifestURLs, c.key}, clock);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->Version, "2.3.0");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
    }
  }
  // Through the check as the program runs it, a bad signature is a failed check.
  site.serve("/update/version.json.sig", Served{200, otherBodySig});
  EXPECT_FALSE(make(pub)->CheckUpdate().has_value());
  site.serve("/update/version.json.sig", Served{200, sig});
  EXPECT_TRUE(make(pub)->CheckUpdate().has_value());
}

TEST_F(UpdateCheck, LoopAnnouncesNewerVersionsEverySixHours) {
  site.manifest(release("2.3.0"));
  auto up = make();
  up->startLoop();
  // waitForSleep(n) waits until the loop has begun its nth sleep since the start. The clock must
  // be advanced only after that; the next sleep then shows that the check in between has finished,
  // so the counts below are steady.
  ASSERT_TRUE(clock.waitForSleep(1));
  EXPECT_EQ(clock.nextWake(), std::chrono::seconds(10));
  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(clock.waitForSleep(2));
  // nextWake counts from the clock's present time: it reads six hours although ten seconds have
  // already passed.
  EXPECT_EQ(clock.nextWake(), std::chrono::hours(6));
  // Returns a copy made under the lock, because the loop adds to the list from its own thread.
  auto announced = [&] {
    std::lock_guard lock(hooks.mu);
    return hooks.available;
  };
  ASSERT_EQ(announced().size(), 1u);
  EXPECT_EQ(announced()[0].Version, "2.3.0");

  // Announced again while it is newer; silent when nothing newer or the check fails.
  clock.advance(std::chrono::hours(6));
  ASSERT_TRUE(clock.waitForSleep(3));
  EXPECT_EQ(announced().size(), 2u);
  site.manifest(release("2.2.0"));
  clock.advance(std::chrono::hours(6));
  ASSERT_TRUE(clock.waitForSleep(4));
  site.serve("/update/version.json", Served{500, ""});
  clock.advance(std::chrono::hours(6));
  // Reaching the fifth sleep proves that both silent rounds, the equal version and the failed
  // check, really ran before the count is compared.
  ASSERT_TRUE(clock.waitForSleep(5));
  EXPECT_EQ(announced().size(), 2u);
  up->stop();
}

// The development service offers an update, and the program's start-up loop announces it
// to the page as the running program would.
TEST(UpdateAnnounce, DevServiceOfferReachesThePage) {
  auto dev = dev::DevService::start();
  ASSERT_TRUE(dev);
  // The archive is 4 + 18 = 22 bytes long, which is the size expected in the event below.
  dev->offerUpdate("2.3.1", "PK\x05\x06" + std::string(18, '\0'), "修复若干问题");
  TempDir dir;
  auto store = Store::openIn(dir / "korvane");
  FakeRunner runner;
  ManualClock clock;
  EventTable events;
  AppService::registerEvents(events);
  FakeShell shell{events};
  Endpoints e = Endpoints::forOrigin(dev->origin(), "w.invalid");
  // forOrigin builds https manifest addresses without the port, while this service speaks plain
  // HTTP on its own port, so the address is set by hand.
  e.manifestURLs = {dev->origin() + dev::DevService::kManifestPath};
  ProcessFacts facts;
  facts.euid = 501;
  AppService svc(*store, facts, e, runner, clock);
  // The shell has to be set before the loop starts, as the loop's announcement is delivered
  // through it.
  svc.setApp(&shell);
  svc.startUpdateLoop();
  ASSERT_TRUE(clock.waitForSleep(1));
  clock.advance(Updater::kFirstCheck);
  ASSERT_TRUE(shell.waitForCount(event::kUpdateAvailable, 1));
  // The event is compared as dumped text, so the order of the keys counts as well as their values.
  EXPECT_EQ(shell.eventsNamed(event::kUpdateAvailable)[0].data.dump(),
            R"({"available":true,"force":false,"current":"2.2.0","version":"2.3.1","notes":"修复若干问题","size":22})");

  // The page's own check answers the same through the method table.
  MethodTable table(svc);
  // The table calls the same service object, so this check also leaves the release that
  // InstallUpdate takes next.
  auto info = table.call("CheckUpdate", nlohmann::json::array());
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ((*info)["version"], "2.3.1");
  // The service is plain HTTP, so its archive's address is refused before any download.
  auto install = table.call("InstallUpdate", nlohmann::json::array());
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error(), "更新地址无效");
}

}  // namespace
