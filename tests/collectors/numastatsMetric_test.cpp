/*
 * Checks how the NUMA collector turns the numastat file of each memory domain into one record per
 * counter, tagged with the domain's number. Init looks for the node directories, and Read then
 * goes through their files in order. An unreadable number costs one counter, but a file that
 * cannot be opened ends the reading.
 */
#include "collectors/numastatsMetric.h"

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace harness;
using collectors::NUMAStatsCollector;
using namespace std::chrono_literals;

TEST(Numastats, CountersPerDomain) {
  Scope s(Fixture("numastats/ok"));
  NUMAStatsCollector c;
  ASSERT_FALSE(c.Init("not even json"));  // the block is not read
  auto q = Queue();
  c.Read(0s, q);
  auto recs = Drain(q);
  // Two domains with six counters make 12, less the one that cannot be parsed.
  ASSERT_EQ(recs.size(), 11u);  // node1's numa_foreign is no number
  auto hit = Select(recs, "numastats_numa_hit", "memoryDomain", "0");
  ASSERT_EQ(hit.size(), 1u);
  // std::get throws for any other type, so this also pins the value to int64.
  EXPECT_EQ(std::get<int64_t>(*hit[0]->FindField("value")), 12345);
  EXPECT_EQ(hit[0]->Tags(), (orvmetric::TagMap{{"memoryDomain", "0"}}));
  EXPECT_EQ(hit[0]->Meta(), (orvmetric::MetaMap{{"source", "NUMAStatsCollector"}, {"group", "NUMA"}}));
  EXPECT_EQ(One(recs, "numastats_other_node", "memoryDomain", "1"), 10);
  EXPECT_TRUE(Select(recs, "numastats_numa_foreign", "memoryDomain", "1").empty());
  EXPECT_EQ(s.log.CountError(
                "[Read(): Failed to convert numa_foreign='4x2' to int64: parsing \"4x2\": invalid syntax]"),
            1u);
}

TEST(Numastats, UnopenableDomainEndsTheReading) {
  Scope s(Fixture("numastats/missing"));
  NUMAStatsCollector c;
  // Init succeeds although node1's file cannot be opened, so the failure only shows up in Read.
  ASSERT_FALSE(c.Init(""));
  auto q = Queue();
  c.Read(0s, q);
  auto recs = Drain(q);
  EXPECT_EQ(recs.size(), 6u);  // node0 only; node2 comes after the failing node1
  EXPECT_TRUE(Select(recs, "numastats_numa_hit", "memoryDomain", "2").empty());
  const std::string path = Fixture("numastats/missing") + "/sys/devices/system/node/node1/numastat";
  EXPECT_EQ(s.log.CountError("[Read(): Failed to open file '" + path + "': open " + path +
                               ": no such file or directory]"),
            1u);
}

TEST(Numastats, NoDomains) {
  Scope s(Fixture("empty"));
  NUMAStatsCollector c;
  orvcore::Error err = c.Init("");
  ASSERT_TRUE(err);
  // The message gives the plain system pattern, without the fixture root in front.
  EXPECT_EQ(err.message(), "unable to find any files with pattern '/sys/devices/system/node/node[0-9]*'");
  EXPECT_FALSE(c.Initialized());
}
