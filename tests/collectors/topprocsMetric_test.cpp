/*
 * Drives a real TopProcsCollector against a scripted ps, so the expected names don't depend on
 * what runs on the host. In each test fakePs writes the tool into a temporary directory, PathGuard
 * brings that directory into the search path, and Init then runs with a JSON config. readOnce
 * performs one Read and turns the queued metrics into short strings to compare. The ps script has
 * to exist before Init, because Init itself reports a command that can't be run.
 */
#include "collectors/topprocsMetric.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/fakeCommand.h"
#include "support/testProcess.h"

namespace {

using Names = std::vector<std::string>;

// ps that insists on the collector's arguments and prints the fixture (or
// the given lines), with shell built-ins only.
void fakePs(const std::string& dir, const std::string& output = "", const std::string& tail = "exit 0\n") {
  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  std::string print = output.empty() ? "while IFS= read -r l; do printf '%s\\n' \"$l\"; done < '" +
                                           harness::Fixture("topprocs/ps-comm.txt") + "'\n"
                                     : "printf '" + output + "'\n";
  ORV_GCC12_STRING_FALSE_POSITIVE_END
  testsupport::WriteTool(
      dir, "ps",
      "[ \"$*\" = \"-Ao comm --sort=-pcpu\" ] || { echo \"bad arguments: $*\" >&2; exit 2; }\n" + print + tail);
}

// Checks the tags, the meta and the string type of every metric on the way, so the tests only
// compare names and order.
Names readOnce(collectors::TopProcsCollector& c) {
  auto q = harness::Queue();
  c.Read(orvcore::Duration(0), q);
  Names v;
  for (const auto& m : harness::Drain(q)) {
    EXPECT_EQ(orvmetric::MapString(m->Tags()), "map[type:node]");
    EXPECT_EQ(orvmetric::MapString(m->Meta()), "map[group:TopProcs source:TopProcsCollector]");
    EXPECT_TRUE(std::holds_alternative<std::string>(*m->FindField("value")));
    v.push_back(harness::Brief(m));
  }
  return v;
}

TEST(TopProcsCollector, CommandNamesInOrderOfProcessorShare) {
  testsupport::TempDir d;
  fakePs(d.path());
  testsupport::PathGuard g(d.path(), true);
  harness::Scope s("");
  collectors::TopProcsCollector c;
  ASSERT_FALSE(c.Init(R"({"num_procs": 3})"));
  EXPECT_EQ(c.Name(), "TopProcsCollector");
  EXPECT_EQ(readOnce(c), (Names{"topproc1 stress", "topproc2 orvmetricd", "topproc3 bash"}));

  // No entry text at all selects two places.
  collectors::TopProcsCollector dflt;
  ASSERT_FALSE(dflt.Init(""));
  EXPECT_EQ(readOnce(dflt), (Names{"topproc1 stress", "topproc2 orvmetricd"}));
}

TEST(TopProcsCollector, FewerProcessesThanPlacesLeaveThePlacesOut) {
  testsupport::TempDir d;
  // The doubled backslashes leave \n for the shell's printf to expand. The COMMAND heading must
  // not take a place of its own.
  fakePs(d.path(), "COMMAND\\ninit\\nkthreadd\\n");
  testsupport::PathGuard g(d.path(), true);
  harness::Scope s("");
  collectors::TopProcsCollector c;
  ASSERT_FALSE(c.Init(R"({"num_procs": 10})"));
  EXPECT_EQ(readOnce(c), (Names{"topproc1 init", "topproc2 kthreadd"}));
}

TEST(TopProcsCollector, InitFailures) {
  testsupport::TempDir d, empty;
  fakePs(d.path());
  const std::string range = "num_procs option must be set in 'topprocs' config (range: 1-10)";
  // An empty error text means only that Init has to fail; the wording is then not compared.
  struct Case {
    std::string pathDir, config, error;
  } cases[] = {
      {d.path(), R"({"num_procs": 11})", range}, {d.path(), R"({"num_procs": 0})", range},
      {d.path(), R"({"num_procs": -1})", range}, {d.path(), "{}", range},  // present without the key: no default
      {d.path(), R"({"num_procs": "3"})", ""},   {empty.path(), R"({"num_procs": 3})", "failed to execute command"},
  };
  for (const auto& tc : cases) {
    testsupport::PathGuard g(tc.pathDir, true);
    collectors::TopProcsCollector c;
    orvcore::Error err = c.Init(tc.config);
    ASSERT_TRUE(err) << tc.config;
    if (!tc.error.empty()) {
      EXPECT_EQ(err.message(), tc.error);
    }
    EXPECT_FALSE(c.Initialized());
  }
}

TEST(TopProcsCollector, PsFailingLaterIsLoggedThroughThePlainLog) {
  testsupport::TempDir d;
  fakePs(d.path());
  testsupport::PathGuard g(d.path(), true);
  harness::Scope s("");
  collectors::TopProcsCollector c;
  ASSERT_FALSE(c.Init(R"({"num_procs": 2})"));
  // Replacing the script after a successful Init makes the failure appear in Read alone.
  fakePs(d.path(), "COMMAND\\n", "exit 1\n");
  EXPECT_TRUE(readOnce(c).empty());
  // The collector's name and the error are joined without a separator.
  EXPECT_EQ(s.log.Errors(), (Names{"TopProcsCollectorexit status 1"}));
}

}  // namespace
