/*
 * Runs real shell children through ProcessRunner to pin down how arguments, output and exit states
 * come back, then checks path and endpoint derivation on fixed values. A command that starts gives
 * a result even if it exits non-zero or dies by a signal; one that cannot start gives an error
 * naming its path.
 */
#include "platform/system.h"

#include "platform/endpoints.h"

#include <gtest/gtest.h>

using namespace tavrel;

TEST(ProcessRunner, PassesArgumentsVerbatimAndCapturesOutput) {
  ProcessRunner runner;
  // Words that a shell would expand or split arrive untouched.
  const std::vector<std::string> words = {"a b", "$HOME", "`id`", "'q'\"", "x\ny", "网络", ""};
  // The trailing "sh" becomes $0, so the words start at $1. Without it the first word would be
  // taken as $0 and be missing from the output.
  std::vector<std::string> args = {"-c", R"(for w in "$@"; do printf '[%s]' "$w"; done; echo err >&2; exit 3)", "sh"};
  args.insert(args.end(), words.begin(), words.end());
  auto r = runner.run("/bin/sh", args);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out, "[a b][$HOME][`id`]['q'\"][x\ny][网络][]");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
}

TEST(ProcessRunner, ReportsToolsThatCannotStartAndSignals) {
  ProcessRunner runner;
  auto missing = runner.run("/nonexistent/tool", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("/nonexistent/tool"), std::string::npos);

  auto killed = runner.run("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  // Death by signal n is reported as 128 + n, so SIGKILL reads as 137.
  EXPECT_EQ(killed->exitCode, 128 + 9);

  // Large outputs on both pipes do not dead-lock the reader.
  auto big = runner.run("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->out.size(), 300000u);
  EXPECT_EQ(big->err.size(), 300000u);
}

TEST(ProcessFacts, OwnPathAndRelativeReports) {
  auto facts = ProcessFacts::current();
  ASSERT_TRUE(facts.ownPath.has_value());
  EXPECT_TRUE(facts.ownPath->starts_with("/"));
  EXPECT_NE(facts.ownPath->find("app_tests"), std::string::npos);

  EXPECT_EQ(absoluteExecutablePath("./Tavrel", "/Applications"), "/Applications/Tavrel");
  // A trailing slash on the directory is not doubled.
  EXPECT_EQ(absoluteExecutablePath("bin/t", "/w/"), "/w/bin/t");
  EXPECT_EQ(absoluteExecutablePath("/abs/t", "/w"), "/abs/t");
}

TEST(Endpoints, DerivedFromOrigin) {
  auto e = Endpoints::forOrigin("https://api.example.test:8443", "www.example.test");
  EXPECT_EQ(e.apiBase, "https://api.example.test:8443/api/v1");
  EXPECT_EQ(e.websiteBase, "https://api.example.test:8443");
  // The manifest addresses and update hosts drop port 8443, while apiBase and websiteBase keep it.
  EXPECT_EQ(e.manifestURLs, (std::vector<std::string>{"https://api.example.test/update/version.json",
                                                      "https://www.example.test/update/version.json"}));
  EXPECT_EQ(e.updateHosts, (std::vector<std::string>{"api.example.test", "www.example.test"}));
  EXPECT_EQ(originHost("https://[::1]:9/x"), "::1");
  EXPECT_TRUE(defaultEndpoints().apiBase.find(".invalid") != std::string::npos);
}
