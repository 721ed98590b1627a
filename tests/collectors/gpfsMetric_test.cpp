#include "collectors/gpfsMetric.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <map>
#include <string>
#include <vector>

#include "collectors/pfsTestUtil.h"

namespace {

using harness::Drain;
using harness::Queue;
using Names = std::vector<std::string>;

// "filesystem/name value unit" per record, after checking what every record
// carries.
Names brief(const std::vector<orvmetric::OrvMetricPtr>& ms) {
  Names v;
  for (const auto& m : ms) {
    EXPECT_EQ(harness::Tag(m, "type"), "node");
    EXPECT_EQ(harness::Meta(m, "group"), "GPFS");
    EXPECT_EQ(harness::Meta(m, "source"), "GpfsCollector");
    v.push_back(harness::Tag(m, "filesystem") + "/" + m->Name() + " " + pfstest::Value(m) + " " +
                harness::Meta(m, "unit"));
  }
  return v;
}

// The collector is declared last, so the fake tool, clock, root and log capture exist before it
// and outlive it.
struct Env {
  pfstest::FakeTool mmpmon{"gpfs/bin"};
  harness::FakeClock clock;
  harness::FixtureRoot root{""};
  harness::LogCapture log;
  collectors::GpfsCollector c;
  // The clock and user lookup are set first because Init itself refuses a user other than root;
  // with the lookup replaced, the tests don't depend on who runs them.
  orvcore::Error Init(const std::string& cfg) {
    c.SetClock(clock.Fn());
    c.SetUserLookup(pfstest::Root);
    return c.Init(cfg);
  }
  std::vector<orvmetric::OrvMetricPtr> Read() {
    auto q = Queue();
    c.Read(orvcore::Duration(0), q);
    return Drain(q);
  }
};

// The order matters: brief keeps the order in which records were sent, and the tests compare whole
// vectors.
const Names kCounts = {"gpfs1/gpfs_num_opens i:8 <none>", "gpfs1/gpfs_num_closes i:6 <none>",
                       "gpfs1/gpfs_num_reads i:40 <none>", "gpfs1/gpfs_num_writes i:20 <none>",
                       "gpfs1/gpfs_num_readdirs i:2 <none>", "gpfs1/gpfs_num_inode_updates i:4 <none>"};

// Bandwidths from the second reading on, over the time between the two;
// records carry mmpmon's own time stamp.
TEST(GpfsCollector, CountersBandwidthsAndSumsFromTwoReadings) {
  Env e;
  e.mmpmon.Set("filesystems", "gpfs1");
  ASSERT_FALSE(e.Init(R"({"send_bandwidths": true, "send_total_values": true})"));
  EXPECT_EQ(e.c.Name(), "GpfsCollector");
  auto first = e.Read();
  // Two byte counters, six counts and three sums make 11; the two bandwidths are missing because
  // there is no earlier reading to subtract.
  EXPECT_EQ(brief(first).size(), 11u);
  e.clock.Advance(std::chrono::seconds(10));
  auto second = e.Read();
  // Bandwidth is the counter's growth over the 10 s advanced above: 104857.6 * 10 = 1048576 bytes
  // read since the first reading.
  Names want = {"gpfs1/gpfs_bytes_read i:2097152 bytes", "gpfs1/gpfs_bw_read f:104857.6 bytes/sec",
                "gpfs1/gpfs_bytes_written i:1048576 bytes", "gpfs1/gpfs_bw_write f:52428.8 bytes/sec"};
  want.insert(want.end(), kCounts.begin(), kCounts.end());
  // The sums come from the values above: 2097152 + 1048576 = 3145728 bytes, 40 reads + 20 writes =
  // 60 iops, and 8 opens + 6 closes + 2 readdirs + 4 inode updates = 20 metaops.
  want.insert(want.end(), {"gpfs1/gpfs_bytes_total i:3145728 bytes", "gpfs1/gpfs_iops i:60 <none>",
                           "gpfs1/gpfs_metaops i:20 <none>"});
  EXPECT_EQ(brief(second), want);
  for (const auto& m : second) EXPECT_EQ(orvcore::UnixNano(m->Time()), 1700000002250000000LL);
  // Two readings give two calls, so Init doesn't run the command itself.
  EXPECT_EQ(e.mmpmon.Calls(), (Names{"-p -s|once fs_io_s", "-p -s|once fs_io_s"}));
  EXPECT_TRUE(e.log.Errors().empty());
}

TEST(GpfsCollector, OptionsAndInitFailures) {
  testsupport::TempDir empty;
  const std::string fake = harness::Fixture("gpfs/bin/mmpmon");
  struct Case {
    std::string config;
    pfstest::UserFn user;
    // When true, PATH is pointed at an empty directory, so the command can be reached just by a
    // full path, as in the second case.
    bool emptyPath;
    std::string error;  // empty: Init succeeds
    Names first;        // "filesystem/name" of the first Read
  };
  const std::vector<Case> cases = {
      {R"({"exclude_filesystem": ["gpfs2"]})", pfstest::Root, false, "",
       {"gpfs1/gpfs_bytes_read", "gpfs1/gpfs_bytes_written", "gpfs1/gpfs_num_opens", "gpfs1/gpfs_num_closes",
        "gpfs1/gpfs_num_reads", "gpfs1/gpfs_num_writes", "gpfs1/gpfs_num_readdirs", "gpfs1/gpfs_num_inode_updates"}},
      {R"({"mmpmon_path": ")" + fake + R"(", "exclude_filesystem": ["gpfs1", "gpfs2"]})", pfstest::Root, true, "", {}},
      {"{}", pfstest::Root, true, "failed to find mmpmon binary 'mmpmon': exec: \"mmpmon\": executable file not found in $PATH", {}},
      {"{}", pfstest::User, false, "GPFS file system statistics can only be queried by user root", {}},
      {"{}", pfstest::NoUser, false, "failed to get current user: user: unknown userid 4711", {}},
      {R"({"send_bandwidths": 1})", pfstest::Root, false, "send_bandwidths", {}},
  };
  for (const auto& k : cases) {
    pfstest::FakeTool state("gpfs/bin");
    std::unique_ptr<testsupport::PathGuard> g;
    // Held by pointer because it is conditional; being declared after state, it is undone before
    // state at the end of the iteration.
    if (k.emptyPath) g = std::make_unique<testsupport::PathGuard>(empty.path(), true);
    harness::LogCapture s;
    collectors::GpfsCollector c;
    c.SetUserLookup(k.user);
    orvcore::Error err = c.Init(k.config);
    if (!k.error.empty()) {
      ASSERT_TRUE(err) << k.config;
      EXPECT_NE(err.message().find(k.error), std::string::npos) << err.message();
      EXPECT_FALSE(c.Initialized());
      // A missing binary is the one failure here that counts as unavailable on this node; a wrong
      // user, a failed user lookup and a bad option are ordinary errors. The find(...) == 0 means
      // "starts with".
      EXPECT_EQ(err.unavailable(), k.error.find("failed to find") == 0) << k.config;
      continue;
    }
    ASSERT_FALSE(err) << k.config << ": " << err.message();
    auto q = Queue();
    c.Read(orvcore::Duration(0), q);
    Names got;
    for (const auto& m : Drain(q)) got.push_back(harness::Tag(m, "filesystem") + "/" + m->Name());
    EXPECT_EQ(got, k.first) << k.config;
    // Holds even when both file systems are excluded: exclusion drops records, it doesn't save the
    // call.
    EXPECT_EQ(state.Calls().size(), 1u);
  }
}

// With the default name, mmpmon is found in GPFS's own directory (under the
// node root) when PATH lacks it; a configured name is only looked up on PATH.
TEST(GpfsCollector, DefaultNameFoundInGpfsDirectory) {
  testsupport::TempDir empty, root;
  std::filesystem::create_directories(root.file("usr/lpp/mmfs/bin"));
  std::filesystem::copy_file(harness::Fixture("gpfs/bin/mmpmon"), root.file("usr/lpp/mmfs/bin/mmpmon"));
  pfstest::FakeTool state("gpfs/bin");
  state.Set("filesystems", "gpfs1");
  // Comes after the fake tool so that its PATH is the one in force; state still records the calls
  // of the copied binary.
  testsupport::PathGuard onlyEmpty(empty.path(), true);
  harness::FixtureRoot fixture(root.path());
  {
    collectors::GpfsCollector c;
    c.SetUserLookup(pfstest::Root);
    ASSERT_FALSE(c.Init("{}"));
    auto q = Queue();
    c.Read(orvcore::Duration(0), q);
    EXPECT_FALSE(Drain(q).empty());
    EXPECT_EQ(state.Calls().size(), 1u);
  }
  {
    collectors::GpfsCollector c;
    c.SetUserLookup(pfstest::Root);
    orvcore::Error err = c.Init(R"({"mmpmon_path": "mmpmon-other"})");
    ASSERT_TRUE(err);
    // The directory must not even be mentioned, which shows that the fallback wasn't tried for a
    // configured name.
    EXPECT_EQ(err.message().find("/usr/lpp"), std::string::npos) << err.message();
  }
  // With the copy gone, the default name fails in both places. The message gives the path as seen
  // on the node, without the temporary root in front.
  std::filesystem::remove(root.file("usr/lpp/mmfs/bin/mmpmon"));
  collectors::GpfsCollector c;
  c.SetUserLookup(pfstest::Root);
  orvcore::Error err = c.Init("{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "failed to find mmpmon binary 'mmpmon': exec: \"mmpmon\": executable file not found in $PATH, nor at "
            "/usr/lpp/mmfs/bin/mmpmon");
}

// Lines of mmpmon output and what becomes of them.
TEST(GpfsCollector, OutputLinesAndTheirErrors) {
  const std::string good = "_n_ 1 _rc_ 0 _t_ 10 _tu_ 5 _fs_ fsa _br_ 1 _bw_ 2 _oc_ 3 _cc_ 4 _rdc_ 5 _wc_ 6 _dir_ 7 _iu_ 8";
  struct Case {
    std::string output;
    size_t records;
    std::string error;  // the one error entry, or empty for none
  };
  // Fields are sent as they are converted, so a bad one ends the line but keeps the records before
  // it: a bad _oc_ leaves the two byte counters, a missing _iu_ leaves seven records. A bad return
  // code, time or missing name comes before them and leaves none.
  const std::vector<Case> cases = {
      {"_fs_io_s_ " + good + "\n", 8, ""},
      {"_fs_io_s_ " + good + " _extra_\n\n_other_ line\n", 8, ""},  // odd word count: last ignored
      {"_fs_io_s_ _rc_ 1 _fs_ fsx _t_ 1 _tu_ 1\n", 0, "Read(): Filesystem 'fsx' is not ok."},
      {"_fs_io_s_ _rc_ 0 _t_ 1 _tu_ 1\n", 0, "Read(): Failed to get filesystem name."},
      {"_fs_io_s_ _fs_ f _rc_ zero\n", 0, "Read(): Failed to convert return code 'zero' to int:"},
      {"_fs_io_s_ _fs_ f _rc_ 0 _t_ 1.5 _tu_ 1\n", 0, "Read(): Failed to convert seconds '1.5' to int64:"},
      {"_fs_io_s_ _fs_ f _rc_ 0 _t_ 1 _tu_ x\n", 0, "Read(): Failed to convert micro seconds 'x' to int64:"},
      {"_fs_io_s_ _fs_ f _rc_ 0 _t_ 1 _tu_ 1 _br_ 1 _bw_ 2 _oc_ many _cc_ 4\n", 2,
       "Read(): Failed to convert number of opens 'many' to int64:"},
      {"_fs_io_s_ _fs_ f _rc_ 0 _t_ 1 _tu_ 1 _br_ 1 _bw_ 2 _oc_ 3 _cc_ 4 _rdc_ 5 _wc_ 6 _dir_ 7\n", 7,
       "Read(): Failed to convert number of inode updates: '' to int:"},
      {"_fs_io_s_ _fs_ f _rc_ 0 _t_ 1 _tu_ 1 _br_ 1 _bw_ 2 _oc_ 3 _cc_ 4 _rdc_ 5 _wc_ 6 _dir_ 7 _iu_ 8\n" +
           std::string(70000, 'x') + "\n_fs_io_s_ " + good + "\n",
       8, ""},  // an over-long line ends the output
  };
  for (const auto& k : cases) {
    Env e;
    ASSERT_FALSE(e.Init("{}"));
    auto q = Queue();
    e.c.ReadOutput(k.output, collectors::support::SystemNow(), q);
    EXPECT_EQ(Drain(q).size(), k.records) << k.output.substr(0, 120);
    if (k.error.empty()) {
      EXPECT_TRUE(e.log.Errors().empty()) << k.output.substr(0, 120);
    } else {
      // Asserted, not just expected, because the next line indexes the first entry.
      ASSERT_EQ(e.log.Errors().size(), 1u) << k.output.substr(0, 120);
      EXPECT_NE(e.log.Errors()[0].find(k.error), std::string::npos) << e.log.Errors()[0];
    }
  }
}

TEST(GpfsCollector, FailingAndGarbageMmpmon) {
  Env e;
  ASSERT_FALSE(e.Init("{}"));
  e.mmpmon.Mode("fail");
  EXPECT_TRUE(e.Read().empty());
  ASSERT_EQ(e.log.Errors().size(), 1u);
  const std::string& entry = e.log.Errors()[0];
  // The failure is logged as one entry whose line breaks are escaped, hence the doubled
  // backslashes in the expected parts.
  for (const std::string& part : std::vector<std::string>{
           "Read(): Failed to execute command \"" + e.mmpmon.Bin() + "/mmpmon -p -s\": exit status 2\\n",
        "Read(): command exit code: \"2\"\\n", "Read(): command stderr: \"mmpmon: the GPFS daemon is not running\\n\"\\n",
        "Read(): command stdout: \"partial\\n\"\\n"})
    EXPECT_NE(entry.find(part), std::string::npos) << entry;

  e.log.Clear();
  e.mmpmon.Mode("garbage");
  EXPECT_TRUE(e.Read().empty());
  EXPECT_EQ(e.log.CountError("Failed to convert return code 'x'"), 1u);
  EXPECT_EQ(e.log.CountError("Failed to get filesystem name."), 1u);
  EXPECT_EQ(e.log.Errors().size(), 2u);
}

// An mmpmon that never ends is killed at the limit, reported once, and
// afterwards the bandwidth spans the whole gap rather than the last interval.
TEST(GpfsCollector, HungMmpmonIsKilledReportedOnceAndRecovers) {
  Env e;
  e.mmpmon.Set("filesystems", "gpfs1");
  ASSERT_FALSE(e.Init(R"({"send_bandwidths": true, "command_timeout": "1s"})"));
  // This reading is the baseline for the bandwidth checked at the end.
  e.Read();
  e.mmpmon.Mode("hang");
  for (int i = 0; i < 2; ++i) {
    e.clock.Advance(std::chrono::seconds(10));
    EXPECT_TRUE(e.Read().empty());
  }
  ASSERT_EQ(e.log.Errors().size(), 1u);
  EXPECT_NE(e.log.Errors()[0].find("command \"" + e.mmpmon.Bin() + "/mmpmon -p -s\" did not end within 1s"),
            std::string::npos)
      << e.log.Errors()[0];
  e.mmpmon.Mode("ok");
  e.clock.Advance(std::chrono::seconds(10));
  auto r = e.Read();
  // Three advances of 10 s separate the two good readings, so the growth of 1048576 bytes is
  // divided by 30; the failed readings must not move the baseline.
  EXPECT_EQ(harness::One(r, "gpfs_bw_read"), 1048576.0 / 30);
  EXPECT_EQ(e.log.Infos().size(), 1u);
}

TEST(GpfsCollector, SecondInitChangesNothing) {
  Env e;
  ASSERT_FALSE(e.Init(R"({"exclude_filesystem": ["gpfs2"]})"));
  // The second call reports success but its configuration is ignored: gpfs2 stays excluded and
  // gpfs1 is still read.
  ASSERT_FALSE(e.c.Init(R"({"exclude_filesystem": ["gpfs1"]})"));
  auto r = e.Read();
  // Without this, an empty reading would pass the loop below unchecked.
  ASSERT_FALSE(r.empty());
  for (const auto& m : r) EXPECT_EQ(harness::Tag(m, "filesystem"), "gpfs1");
}

}  // namespace
