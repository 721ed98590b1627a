/*
 * Tests the disk statistics collector, which reports for each device how far each counter moved
 * since the previous reading. The tests swap or rewrite proc/diskstats under a substitute root
 * between calls to Read and look at the drained records. Init reads the file too, and the devices
 * it finds there are the ones later readings report. The collector keeps the previous values
 * between readings, so the order of the Read calls decides the numbers expected.
 */
#include "collectors/iostatMetric.h"

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace harness;
using collectors::IOstatCollector;

namespace {

// The full set of metric names. io_reads must stay first, because the exclusion test skips index 0
// to keep just that one.
const std::vector<std::string> kAll = {
    "io_reads",         "io_reads_merged", "io_read_sectors",      "io_read_ms",         "io_writes",
    "io_writes_merged", "io_writes_sectors", "io_writes_ms",       "io_ioops",           "io_ioops_ms",
    "io_ioops_weighted_ms", "io_discards", "io_discards_merged",   "io_discards_sectors", "io_discards_ms",
    "io_flushes",       "io_flushes_ms"};

struct IOstatTest : ::testing::Test {
  IOstatCollector c;
  orvmetric::MetricChan ch = Queue();
};

TEST_F(IOstatTest, GrowthSinceThePreviousReading) {
  FixtureRoot root(Fixture("iostat/first"));
  ASSERT_FALSE(c.Init("{}"));
  EXPECT_EQ(c.Name(), "IOstatCollector");
  c.Read({}, ch);
  auto first = Drain(ch);
  // The first reading gives each counter's growth since zero.
  EXPECT_EQ(OneField(first, "io_reads", "device", "sda"), I64(4000));
  EXPECT_EQ(OneField(first, "io_flushes_ms", "device", "sda"), I64(40));
  EXPECT_EQ(Select(first, "io_reads", "device", "sda").at(0)->Meta(),
            (orvmetric::MetaMap{{"group", "Disk"}, {"source", "IOstatCollector"}}));
  EXPECT_EQ(Select(first, "io_reads", "device", "sda").at(0)->Tags(),
            (orvmetric::TagMap{{"type", "node"}, {"device", "sda"}}));
  // A line of an older kernel has no discard and flush columns.
  EXPECT_EQ(OneField(first, "io_ioops_weighted_ms", "device", "sdb"), I64(311));
  EXPECT_TRUE(Select(first, "io_discards", "device", "sdb").empty());
  EXPECT_EQ(OneField(first, "io_reads", "device", "dm-0"), I64(16));  // base prefixes are read
  EXPECT_TRUE(Select(first, "io_reads", "device", "loop0").empty());
  // 17 for each of sda, sda1, nvme0n1, nvme0n1p1, dm-0; 11 for sdb.
  EXPECT_EQ(first.size(), 5u * 17u + 11u);

  root.Switch(Fixture("iostat/later"));
  // From here values are differences to the first fixture: sda went from 4000 reads to 4120, which
  // is reported as 120.
  c.Read({}, ch);
  auto second = Drain(ch);
  EXPECT_EQ(OneField(second, "io_reads", "device", "sda"), I64(120));
  EXPECT_EQ(OneField(second, "io_read_sectors", "device", "sda"), I64(1920));
  EXPECT_EQ(OneField(second, "io_ioops", "device", "sda"), I64(-2));  // in flight: its change, down too
  // A counter that did not move is still sent, as 0.
  EXPECT_EQ(OneField(second, "io_reads", "device", "nvme0n1"), I64(0));
  EXPECT_EQ(OneField(second, "io_reads", "device", "dm-0"), I64(8));
  EXPECT_TRUE(Select(second, "io_reads", "device", "sdc").empty());  // appeared after Init
  EXPECT_TRUE(Select(second, "io_reads", "device", "loop0").empty());
}

TEST_F(IOstatTest, ExcludedMetrics) {
  FixtureRoot root(Fixture("iostat/first"));
  std::string cfg = R"({"exclude_metrics": [)";
  for (size_t i = 0; i < kAll.size(); ++i) cfg += (i ? ",\"" : "\"") + kAll[i] + "\"";
  // Excluding everything is an error rather than a collector that silently sends nothing.
  EXPECT_EQ(c.Init(cfg + "]}").message(), "no metrics to collect");
  EXPECT_FALSE(c.Initialized());

  std::string allButReads = R"({"exclude_metrics": [)";
  for (size_t i = 1; i < kAll.size(); ++i) allButReads += (i > 1 ? ",\"" : "\"") + kAll[i] + "\"";
  // A failed Init does not block a later one, so the same collector is used again.
  ASSERT_FALSE(c.Init(allButReads + "]}"));
  c.Read({}, ch);
  auto ms = Drain(ch);
  // One record for each of the six devices: sda, sda1, nvme0n1, nvme0n1p1, dm-0 and sdb.
  EXPECT_EQ(ms.size(), 6u);
  for (const auto& m : ms) EXPECT_EQ(m->Name(), "io_reads");
}

TEST_F(IOstatTest, UnconvertibleColumnStartsAgainFromZero) {
  TempDir t;
  t.Write("proc/diskstats", "8 0 sda 100 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  FixtureRoot root(t.Dir());
  ASSERT_FALSE(c.Init(R"({"exclude_metrics": ["io_reads_merged"]})"));
  c.Read({}, ch);
  // Empties the queue, so that the check after the next Read sees that reading alone.
  Drain(ch);
  t.Write("proc/diskstats", "8 0 sda 1x0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  c.Read({}, ch);
  EXPECT_TRUE(Select(Drain(ch), "io_reads").empty());
  t.Write("proc/diskstats", "8 0 sda 130 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  c.Read({}, ch);
  // The failed conversion also discards the stored 100. The growth is therefore 130 - 0 = 130, not
  // 130 - 100 = 30.
  EXPECT_EQ(OneField(Drain(ch), "io_reads"), I64(130));
}

TEST_F(IOstatTest, Failures) {
  TempDir t;
  FixtureRoot root(t.Dir());
  LogCapture log;
  orvcore::Error e = c.Init("{}");
  EXPECT_EQ(e.message(), "open " + t.Dir() + "/proc/diskstats: no such file or directory");
  EXPECT_TRUE(log.ErrorContains("[IOstatCollector|"));
  EXPECT_TRUE(log.ErrorContains(e.message()));
  // Valid JSON that is not an object is refused, and so is JSON that breaks off.
  EXPECT_TRUE(c.Init("[1, 2]"));
  EXPECT_TRUE(c.Init("{"));

  t.Write("proc/diskstats", "8 0 sda 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  ASSERT_FALSE(c.Init("{}"));
  t.Remove("proc/diskstats");
  // Init has already logged the same text, so without clearing the log the last check would pass
  // even if Read logged nothing.
  log.Clear();
  c.Read({}, ch);
  EXPECT_TRUE(Drain(ch).empty());
  EXPECT_TRUE(log.ErrorContains(e.message()));
}

}  // namespace
