/*
 * Checks that the NFS I/O collector reports, per mount, how far the counters on the "bytes:" line
 * of /proc/self/mountstats grew between two readings. Init takes the first base, and a Read
 * compares with the base and then replaces it, so the tests swap the statistics between the calls.
 * Mounts are told apart by mount point or, with use_server_as_stype, by the exported path, and
 * that key becomes the stype-id tag.
 */
#include "collectors/nfsiostatMetric.h"

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace harness;
using collectors::NfsIOStatCollector;

namespace {

struct NfsIOStatTest : ::testing::Test {
  NfsIOStatCollector c;
  orvmetric::MetricChan ch = Queue();
};

TEST_F(NfsIOStatTest, GrowthPerMountBetweenReadings) {
  FixtureRoot root(Fixture("nfsiostat/first"));
  ASSERT_FALSE(c.Init("{}"));
  EXPECT_EQ(c.Name(), "NfsIOStatCollector");
  root.Switch(Fixture("nfsiostat/later"));
  c.Read({}, ch);
  auto ms = Drain(ch);
  // Three NFS mounts with eight counters each. Counters that did not move are sent as 0, so the
  // number of records does not depend on activity.
  ASSERT_EQ(ms.size(), 3u * 8u);
  EXPECT_EQ(OneField(ms, "nfsio_nread", "stype-id", "/home"), I64(1000));
  EXPECT_EQ(OneField(ms, "nfsio_nwrite", "stype-id", "/home"), I64(0));
  EXPECT_EQ(OneField(ms, "nfsio_dread", "stype-id", "/home"), I64(0));
  EXPECT_EQ(OneField(ms, "nfsio_nfsread", "stype-id", "/home"), I64(1000));
  EXPECT_EQ(OneField(ms, "nfsio_nfswrite", "stype-id", "/home"), I64(0));
  EXPECT_EQ(OneField(ms, "nfsio_pageread", "stype-id", "/home"), I64(250));
  EXPECT_EQ(OneField(ms, "nfsio_pagewrite", "stype-id", "/home"), I64(0));
  EXPECT_EQ(OneField(ms, "nfsio_nread", "stype-id", "/scratch"), I64(4096));
  EXPECT_EQ(OneField(ms, "nfsio_pagewrite", "stype-id", "/home2"), I64(8));
  auto b = Select(ms, "nfsio_nread", "stype-id", "/home").at(0);
  EXPECT_EQ(b->Tags(), (orvmetric::TagMap{{"type", "node"}, {"stype", "filesystem"}, {"stype-id", "/home"}}));
  EXPECT_EQ(b->Meta(), (orvmetric::MetaMap{{"group", "NFS"}, {"unit", "bytes"}, {"source", "NfsIOStatCollector"}}));
  // The page counters carry a unit of their own, while nread above is in bytes.
  EXPECT_EQ(Meta(Select(ms, "nfsio_pageread", "stype-id", "/home").at(0), "unit"), "4K_Pages");
  EXPECT_EQ(Meta(Select(ms, "nfsio_pagewrite", "stype-id", "/home").at(0), "unit"), "4K_Pages");
}

TEST_F(NfsIOStatTest, Configuration) {
  // count is mounts times counters: 2 * 8 = 16 without /scratch, 3 * 7 = 21 without nread. The
  // entry "nfsio_dread" excludes nothing, since metrics are matched without their prefix. File
  // systems are matched against the key in use, so with use_server_as_stype the list has to name
  // the export.
  struct Case {
    const char* cfg;
    size_t count;
    const char* key;  // a mount key that must be reported
    const char* absentKey;
    const char* absentMetric;
  } cases[] = {
      {R"({"exclude_filesystem": ["/scratch"]})", 16, "/home", "/scratch", ""},
      {R"({"exclude_metrics": ["nread", "nfsio_dread"]})", 21, "/home", "", "nfsio_nread"},
      // Both /home and /home2 come from one export: they share one key, the later mount wins.
      {R"({"use_server_as_stype": true})", 16, "srv1:/export/home", "/home", ""},
      {R"({"use_server_as_stype": true, "exclude_filesystem": ["srv2:/scratch"]})", 8, "srv1:/export/home",
       "srv2:/scratch", ""},
  };
  for (const auto& k : cases) {
    // A collector and a root guard per case make Init take its base from the first fixture again.
    NfsIOStatCollector n;
    FixtureRoot root(Fixture("nfsiostat/first"));
    ASSERT_FALSE(n.Init(k.cfg)) << k.cfg;
    root.Switch(Fixture("nfsiostat/later"));
    n.Read({}, ch);
    auto ms = Drain(ch);
    EXPECT_EQ(ms.size(), k.count) << k.cfg;
    // nwrite serves as the probe for a key because no case excludes it.
    EXPECT_FALSE(Select(ms, "nfsio_nwrite", "stype-id", k.key).empty()) << k.cfg;
    if (*k.absentKey) {
      EXPECT_TRUE(Select(ms, "nfsio_nwrite", "stype-id", k.absentKey).empty()) << k.cfg;
    }
    if (*k.absentMetric) {
      EXPECT_TRUE(Select(ms, k.absentMetric).empty()) << k.cfg;
    }
  }
  NfsIOStatCollector n;
  FixtureRoot root(Fixture("nfsiostat/first"));
  ASSERT_FALSE(n.Init(R"({"use_server_as_stype": true})"));
  root.Switch(Fixture("nfsiostat/later"));
  n.Read({}, ch);
  // Had /home won the shared key, the growth would be 1000, as in the test per mount.
  EXPECT_EQ(OneField(Drain(ch), "nfsio_nread", "stype-id", "srv1:/export/home"), I64(1));  // /home2: 11 - 10
}

TEST_F(NfsIOStatTest, RemountedFileSystemStartsAnew) {
  TempDir t;
  // Rewrites the statistics with the NFS mount present or gone; n is its first byte counter. The
  // ext4 line stays, so the file still lists a device after the unmount.
  auto stats = [&](bool mounted, int n) {
    std::string s = "device /dev/vda1 mounted on / with fstype ext4\n";
    if (mounted)
      s += "device srv:/w mounted on /work with fstype nfs4 statvers=1.1\n\tbytes:\t" + std::to_string(n) +
           " 0 0 0 0 0 0 0\n";
    t.Write("proc/self/mountstats", s);
  };
  FixtureRoot root(t.Dir());
  stats(true, 100);
  ASSERT_FALSE(c.Init("{}"));
  // Unmounting has to drop the base. With the old 100 kept, the return at 5000 would report a
  // growth of 4900. Instead 5000 becomes the new base, and the last reading gives 5300 - 5000 =
  // 300.
  stats(false, 0);
  c.Read({}, ch);
  EXPECT_TRUE(Drain(ch).empty());
  stats(true, 5000);
  c.Read({}, ch);
  EXPECT_TRUE(Drain(ch).empty());  // back again: only a base this time
  stats(true, 5300);
  c.Read({}, ch);
  EXPECT_EQ(OneField(Drain(ch), "nfsio_nread", "stype-id", "/work"), I64(300));
}

TEST_F(NfsIOStatTest, MissingStatisticsAndBadConfig) {
  TempDir t;
  FixtureRoot root(t.Dir());
  LogCapture log;
  ASSERT_FALSE(c.Init("{}"));  // no statistics file: starts empty
  c.Read({}, ch);
  EXPECT_TRUE(Drain(ch).empty());
  t.Write("proc/self/mountstats", "device s:/a mounted on /a with fstype nfs statvers=1.1\n\tbytes:\t1 2 3 4 5 6 7 8\n");
  // The first reading that finds the mount only sets its base. The next one sees an unchanged file
  // and sends all eight counters with zero growth.
  c.Read({}, ch);
  EXPECT_TRUE(Drain(ch).empty());
  c.Read({}, ch);
  EXPECT_EQ(Drain(ch).size(), 8u);
  // This has to come before the bad config below, which does log an error.
  EXPECT_TRUE(log.Errors().empty());

  NfsIOStatCollector bad;
  orvcore::Error e = bad.Init(R"({"use_server_as_stype": "yes"})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(bad.Initialized());
  EXPECT_TRUE(log.ErrorContains("[NfsIOStatCollector|"));
  EXPECT_TRUE(log.ErrorContains("[Error reading config: " + e.message() + "]"));
}

}  // namespace
