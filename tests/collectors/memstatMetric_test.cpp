/*
 * Checks how memory figures become records, for the whole node from /proc/meminfo and for each
 * NUMA domain from its own file. A figure that cannot be read is still sent, as 0 without unit,
 * and mem_used is computed from the others. Init already needs a readable file, so each Scope has
 * to exist before Init runs. A file lost later does not stop the readings.
 */
#include "collectors/memstatMetric.h"

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace harness;
using collectors::MemstatCollector;
using namespace std::chrono_literals;

namespace {
// Gives each call its own queue, so the collectors compared within one test cannot mix their
// records.
std::vector<orvmetric::OrvMetricPtr> readOnce(MemstatCollector& c) {
  auto q = Queue();
  c.Read(0s, q);
  return Drain(q);
}
}  // namespace

TEST(Memstat, NodeFigures) {
  Scope s(Fixture("memstat/node"));
  MemstatCollector c;
  ASSERT_FALSE(c.Init("{}"));
  auto recs = readOnce(c);
  // Ten figures looked up by file key plus the computed mem_used.
  ASSERT_EQ(recs.size(), 11u);
  // The last case works out to 24608000: total less free, buffers and cached. SReclaimable is
  // reported but not subtracted.
  struct Case {
    const char* metric;
    double value;
    const char* unit;
  } cases[] = {
      {"mem_total", 196608000, "kB"}, {"swap_total", 8388604, "kB"},   {"mem_sreclaimable", 1500000, "kB"},
      {"mem_slab", 2500000, "kB"},    {"mem_free", 150000000, "kB"},   {"mem_buffers", 2000000, "kB"},
      {"mem_cached", 20000000, "kB"}, {"mem_available", 180000000, "kB"}, {"swap_free", 8388000, "kB"},
      {"mem_shared", 0, "<none>"},  // no such key on current kernels
      {"mem_used", 196608000.0 - 150000000 - 2000000 - 20000000, "kB"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(One(recs, k.metric, "type", "node"), k.value) << k.metric;
    EXPECT_EQ(Meta(Select(recs, k.metric)[0], "unit"), k.unit) << k.metric;
  }
  for (const auto& m : recs) {
    EXPECT_EQ(Meta(m, "source"), "MemstatCollector");
    EXPECT_EQ(Meta(m, "group"), "Memory");
    // Values are double even though the figures are whole numbers.
    EXPECT_TRUE(std::holds_alternative<double>(*m->FindField("value")));
  }
}

TEST(Memstat, MemUsedStopsAtTheFirstMissingFigure) {
  // The subtraction goes MemFree, Buffers, Cached and ends at the first one missing, so without
  // Buffers the cache is not taken off either. Without MemFree there is nothing to compute, yet
  // the record is still sent.
  struct Case {
    const char* tree;
    double used;
    const char* unit;
  } cases[] = {
      {"memstat/small", 400, "kB"},
      {"memstat/nobuffers", 800, "kB"},  // MemTotal - MemFree; a line without unit is not read
      {"memstat/nofree", 0, "<none>"},
  };
  for (const Case& k : cases) {
    Scope s(Fixture(k.tree));
    MemstatCollector c;
    ASSERT_FALSE(c.Init("{}")) << k.tree;
    auto recs = readOnce(c);
    EXPECT_EQ(One(recs, "mem_used"), k.used) << k.tree;
    EXPECT_EQ(Meta(Select(recs, "mem_used")[0], "unit"), k.unit) << k.tree;
  }
}

TEST(Memstat, ExcludeMetricsNamesFileKeys) {
  Scope s(Fixture("memstat/small"));
  // Exclusion goes by file key, except for mem_used, which has no key and is excluded by its
  // metric name. From 11 records, "mem_used" and "Slab" together leave 9; an unknown name such as
  // "mem_total" is accepted without effect.
  struct Case {
    const char* config;
    size_t records;
    bool used;
  } cases[] = {
      {R"({"exclude_metrics": ["MemTotal"]})", 10, true},   // mem_used still from MemTotal
      {R"({"exclude_metrics": ["mem_total"]})", 11, true},  // metric names do not switch off
      {R"({"exclude_metrics": ["mem_used", "Slab"]})", 9, false},
  };
  for (const Case& k : cases) {
    MemstatCollector c;
    ASSERT_FALSE(c.Init(k.config)) << k.config;
    auto recs = readOnce(c);
    EXPECT_EQ(recs.size(), k.records) << k.config;
    if (k.used) {
      EXPECT_EQ(One(recs, "mem_used"), 400) << k.config;
    } else {
      EXPECT_TRUE(Select(recs, "mem_used").empty()) << k.config;
    }
  }
}

TEST(Memstat, NumaDomains) {
  Scope s(Fixture("memstat/node"));
  MemstatCollector c;
  ASSERT_FALSE(c.Init(R"({"node_stats": false, "numa_stats": true})"));
  auto recs = readOnce(c);
  // Two domains with 11 records each; node_stats is off, so no node records are added.
  ASSERT_EQ(recs.size(), 22u);
  EXPECT_TRUE(Select(recs, "mem_total", "type", "node").empty());
  EXPECT_EQ(One(recs, "mem_total", "type-id", "0"), 98304000);
  EXPECT_EQ(One(recs, "mem_free", "type-id", "1"), 76000000);
  EXPECT_EQ(One(recs, "mem_slab", "type-id", "1"), 1200000);
  // Figures a domain file does not have are 0 without unit; used is total - free.
  EXPECT_EQ(One(recs, "mem_cached", "type-id", "0"), 0);
  EXPECT_EQ(Meta(Select(recs, "mem_cached", "type-id", "0")[0], "unit"), "<none>");
  // 24304000 for domain 0.
  EXPECT_EQ(One(recs, "mem_used", "type-id", "0"), 98304000 - 74000000);
  for (const auto& m : recs) EXPECT_EQ(Tag(m, "type"), "memoryDomain");

  MemstatCollector both;
  ASSERT_FALSE(both.Init(R"({"numa_stats": true})"));
  // 11 node records plus 22 domain records: node_stats is on unless the configuration turns it
  // off.
  EXPECT_EQ(readOnce(both).size(), 33u);
  MemstatCollector none;
  // Turning both kinds off is a valid configuration that sends nothing, unlike excluding every
  // file key, which makes Init fail.
  ASSERT_FALSE(none.Init(R"({"node_stats": false})"));
  EXPECT_TRUE(none.Initialized());
  EXPECT_TRUE(readOnce(none).empty());
}

TEST(Memstat, Failures) {
  // The ten file keys without mem_used: the computed metric alone does not count as something to
  // collect.
  const std::string all =
      R"(["MemTotal","SwapTotal","SReclaimable","Slab","MemFree","Buffers","Cached","MemAvailable","SwapFree","MemShared"])";
  struct Case {
    const char* tree;
    std::string config;
    // Empty means that Init must fail but the wording is not checked, as for a wrong type or
    // malformed JSON.
    std::string error;
  } cases[] = {
      {"memstat/small", R"({"exclude_metrics": )" + all + "}", "no metrics to collect"},
      {"memstat/garbage", "{}", "cannot read data from file " + Fixture("memstat/garbage") + "/proc/meminfo"},
      {"empty", "{}", "cannot read data from file " + Fixture("empty") + "/proc/meminfo"},
      {"memstat/small", R"({"node_stats": "yes"})", ""},
      {"memstat/small", "{]", ""},
  };
  for (const Case& k : cases) {
    Scope s(Fixture(k.tree));
    MemstatCollector c;
    orvcore::Error err = c.Init(k.config);
    ASSERT_TRUE(err) << k.config;
    if (!k.error.empty()) {
      EXPECT_EQ(err.message(), k.error);
    }
    EXPECT_FALSE(c.Initialized());
  }

  // The file vanishes after Init: an entry without component, every figure 0.
  Scope s(Fixture("memstat/small"));
  MemstatCollector c;
  ASSERT_FALSE(c.Init("{}"));
  // Changes the tree under an initialised collector. The path in the logged error lies in the new
  // tree, so the root is applied at each reading and not fixed by Init.
  s.Root(Fixture("empty"));
  auto recs = readOnce(c);
  ASSERT_EQ(recs.size(), 11u);
  for (const auto& m : recs) {
    EXPECT_EQ(One({m}, m->Name()), 0);
    EXPECT_EQ(Meta(m, "unit"), "<none>");
  }
  // One entry for the file, not one for each of the 11 figures.
  ASSERT_EQ(s.log.Errors().size(), 1u);
  EXPECT_NE(s.log.Errors()[0].find("] [open " + Fixture("empty") + "/proc/meminfo: no such file or directory]"),
            std::string::npos);
  EXPECT_EQ(s.log.Errors()[0].find("MemstatCollector"), std::string::npos);
}
