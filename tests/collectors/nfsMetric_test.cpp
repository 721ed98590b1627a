/*
 * Runs the NFS version 3 and 4 collectors against a fake nfsstat program whose output and failure
 * the tests choose. Init runs the program once and fixes the set of operation keys with their base
 * counts. A later Read runs it again and sends the growth of those keys since the last good run. A
 * test therefore picks the output before Init and changes it before Read. The two collectors
 * differ in the lines they take, the metric prefix and the version meta.
 */
#include "collectors/nfsMetric.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/harness.h"
#include "support/fakeCommand.h"

using namespace harness;
using collectors::Nfs3Collector;
using collectors::Nfs4Collector;

namespace {

// A copy of the fake nfsstat in a directory of the test's own; Output()
// chooses what its next runs print.
struct FakeNfsstat {
  TempDir t;
  std::string path;
  FakeNfsstat() {
    // The files that steer the fake sit beside it, so a private copy keeps one test from changing
    // the output of another.
    path = t.Dir() + "/nfsstat";
    std::filesystem::copy_file(Fixture("nfsstat/nfsstat"), path);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  void Output(const std::string& fixture) {
    std::filesystem::copy_file(Fixture("nfsstat/" + fixture), t.Dir() + "/nfsstat.out",
                               std::filesystem::copy_options::overwrite_existing);
  }
  void Fail(bool on) {
    // The presence of the file is the switch; its content does not matter.
    if (on) t.Write("nfsstat.fail", "");
    else t.Remove("nfsstat.fail");
  }
  std::string Config(const std::string& extra = "") const {
    // extra is pasted in before the closing brace, so it has to bring its own leading comma, as in
    // ExcludeTakesOperationKeys.
    return R"({"nfsstat": ")" + path + "\"" + extra + "}";
  }
};

struct NfsTest : ::testing::Test {
  FakeNfsstat fake;
  orvmetric::MetricChan ch = Queue();
};

TEST_F(NfsTest, GrowthOfEachOperationSinceThePreviousReading) {
  Nfs4Collector c;
  fake.Output("first.out");
  ASSERT_FALSE(c.Init(fake.Config()));
  EXPECT_EQ(c.Name(), "Nfs4Collector");
  EXPECT_TRUE(c.Parallel());
  // The base was taken by Init, so the very first Read already has growth to report.
  fake.Output("later.out");
  c.Read({}, ch);
  auto ms = Drain(ch);
  // The eight keys of the first run; "remove" appeared only later and is not added.
  ASSERT_EQ(ms.size(), 8u);
  EXPECT_EQ(OneField(ms, "nfs4_read"), I64(500));
  EXPECT_EQ(OneField(ms, "nfs4_write"), I64(100));
  EXPECT_EQ(OneField(ms, "nfs4_total"), I64(1200));
  EXPECT_EQ(OneField(ms, "nfs4_lookup"), I64(5));
  EXPECT_TRUE(Select(ms, "nfs4_remove").empty());
  EXPECT_EQ(ms[0]->Tags(), (orvmetric::TagMap{{"type", "node"}}));
  EXPECT_EQ(ms[0]->Meta(),
            (orvmetric::MetaMap{{"group", "NFS"}, {"source", "Nfs4Collector"}, {"version", "v4"}}));

  // Read moves the base too. Measured from Init, read would show 500 once more.
  c.Read({}, ch);  // unchanged output: no growth
  ms = Drain(ch);
  ASSERT_EQ(ms.size(), 8u);
  EXPECT_EQ(OneField(ms, "nfs4_read"), I64(0));

  fake.Output("first.out");  // counters went down: negative growth
  c.Read({}, ch);
  EXPECT_EQ(OneField(Drain(ch), "nfs4_read"), I64(-500));
}

TEST_F(NfsTest, Version3TakesOnlyItsLines) {
  Nfs3Collector c;
  fake.Output("first.out");
  ASSERT_FALSE(c.Init(fake.Config()));
  EXPECT_EQ(c.Name(), "Nfs3Collector");
  // The output is still the one Init saw, so getattr is sent with growth 0 rather than left out.
  c.Read({}, ch);
  auto ms = Drain(ch);
  ASSERT_EQ(ms.size(), 7u);
  EXPECT_EQ(OneField(ms, "nfs3_getattr"), I64(0));
  EXPECT_EQ(Meta(ms[0], "version"), "v3");

  Nfs3Collector none;  // a node without version 3 activity
  fake.Output("v4only.out");
  // Output without matching lines is no error: Init succeeds with an empty key set, and Read has
  // nothing to send.
  ASSERT_FALSE(none.Init(fake.Config()));
  EXPECT_TRUE(none.Initialized());
  none.Read({}, ch);
  EXPECT_TRUE(Drain(ch).empty());
}

TEST_F(NfsTest, ExcludeTakesOperationKeys) {
  Nfs4Collector c;
  fake.Output("first.out");
  // Names are matched against the bare operation key. "read" drops nfs4_read, while "nfs4_write"
  // matches nothing, so 8 - 1 = 7 records remain.
  ASSERT_FALSE(c.Init(fake.Config(R"(, "exclude_metrics": ["read", "nfs4_write"])")));
  c.Read({}, ch);
  auto ms = Drain(ch);
  EXPECT_EQ(ms.size(), 7u);
  EXPECT_TRUE(Select(ms, "nfs4_read").empty());
  EXPECT_EQ(Select(ms, "nfs4_write").size(), 1u);
}

TEST_F(NfsTest, ProgramFoundOnThePath) {
  testsupport::PathGuard path(fake.t.Dir());
  Nfs4Collector c;
  fake.Output("first.out");
  // With no program in the config, the collector looks for nfsstat by its default name, which PATH
  // resolves to the copy in the fake's directory.
  ASSERT_FALSE(c.Init("{}"));
  fake.Output("later.out");
  c.Read({}, ch);
  EXPECT_EQ(OneField(Drain(ch), "nfs4_read"), I64(500));
}

TEST_F(NfsTest, InitFailures) {
  LogCapture log;
  Nfs4Collector c;
  EXPECT_EQ(c.Init(R"({"nfsstat": "no-such-nfsstat-tool"})").message(),
            "NfsCollector.Init(): Failed to find nfsstat binary 'no-such-nfsstat-tool': "
            "exec: \"no-such-nfsstat-tool\": executable file not found in $PATH");
  EXPECT_FALSE(c.Initialized());
  const std::string missing = fake.t.Dir() + "/nothing";
  // rfind with position 0 tests for a prefix. The end of the message is left unchecked.
  EXPECT_EQ(c.Init(R"({"nfsstat": ")" + missing + "\"}").message().rfind(
                "NfsCollector.Init(): Failed to find nfsstat binary '" + missing + "': ", 0),
            0u);

  orvcore::Error e = c.Init(R"({"nfsstat": 5})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(c.Initialized());
  // Written through the plain facility: the text alone, without component.
  ASSERT_FALSE(log.Errors().empty());
  EXPECT_NE(log.Errors().back().find(e.message()), std::string::npos);
  EXPECT_EQ(log.Errors().back().find("Nfs4Collector"), std::string::npos);
}

TEST_F(NfsTest, FailedRunsCostTheirReading) {
  Nfs4Collector c;
  fake.Output("first.out");
  fake.Fail(true);
  // A failed first run does not fail Init, but it leaves the key set empty, and the good run that
  // follows does not fill it.
  ASSERT_FALSE(c.Init(fake.Config()));  // failed first run: no keys
  fake.Fail(false);
  c.Read({}, ch);
  EXPECT_TRUE(Drain(ch).empty());

  Nfs4Collector d;
  ASSERT_FALSE(d.Init(fake.Config()));
  fake.Fail(true);
  {
    LogCapture log;
    // The failure is reported at debug level only, so debug output is on just for this Read. It
    // goes off again before the checks, because a failing ASSERT would leave the test at once.
    orvlogger::SetDebug(true);
    d.Read({}, ch);
    orvlogger::SetDebug(false);
    EXPECT_TRUE(Drain(ch).empty());
    ASSERT_EQ(log.Debugs().size(), 1u);
    EXPECT_NE(log.Debugs()[0].find("[Nfs4Collector] [Failed to run " + fake.path + " -l --all: exit status 1]"),
              std::string::npos)
        << log.Debugs()[0];
    EXPECT_TRUE(log.Errors().empty());
  }
  fake.Fail(false);
  // The failed Read left Init's base in place, so this growth spans both intervals and nothing is
  // lost.
  fake.Output("later.out");
  d.Read({}, ch);
  EXPECT_EQ(OneField(Drain(ch), "nfs4_read"), I64(500));  // since the last good run
}

TEST_F(NfsTest, FirstLineOfAKeyCountsAndMissingKeysAreNotRepeated) {
  Nfs4Collector c;
  // "read" appears twice, and the server line counts because it comes first: 950 - 900 = 50, not
  // the client's 130 - 100 = 30. "write" has one line, which gives 80 - 50 = 30.
  fake.t.Write("nfsstat.out",
               "nfs v4 servop  read: 900 \nnfs v4 client  read: 100 \nnfs v4 client write: 50 \n");
  ASSERT_FALSE(c.Init(fake.Config()));
  fake.t.Write("nfsstat.out",
               "nfs v4 servop  read: 950 \nnfs v4 client  read: 130 \nnfs v4 client write: 80 \n");
  c.Read({}, ch);
  auto ms = Drain(ch);
  EXPECT_EQ(OneField(ms, "nfs4_read"), I64(50));
  EXPECT_EQ(OneField(ms, "nfs4_write"), I64(30));
  // write's counters were reset to zero, which the list leaves out.
  fake.t.Write("nfsstat.out", "nfs v4 servop  read: 960 \nnfs v4 client  read: 140 \n");
  // read grows by 960 - 950 = 10. write has no line in this run, and its earlier growth of 30 must
  // not be sent a second time.
  c.Read({}, ch);
  ms = Drain(ch);
  EXPECT_EQ(OneField(ms, "nfs4_read"), I64(10));
  EXPECT_TRUE(Select(ms, "nfs4_write").empty());
}

}  // namespace
