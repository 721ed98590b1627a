#include "collectors/cpustatMetric.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/harness.h"

using namespace harness;
using collectors::CpustatCollector;
using namespace std::chrono_literals;

namespace {

struct CpustatTest : ::testing::Test {
  void SetUp() override {
    if (::sysconf(_SC_CLK_TCK) != 100) GTEST_SKIP() << "fixtures assume 100 clock ticks per second";
  }
  // Init on the first snapshot, Read on the second 10 s later.
  std::vector<orvmetric::OrvMetricPtr> twoSnapshots(const std::string& config, const std::string& second,
                                                    Scope& scope) {
    c.SetClock(clock.Fn());
    EXPECT_FALSE(c.Init(config)) << "Init";
    scope.Root(Fixture("cpustat/" + second));
    clock.Advance(10s);
    auto q = Queue();
    c.Read(0s, q);
    return Drain(q);
  }
  CpustatCollector c;
  FakeClock clock;
};

}  // namespace

TEST_F(CpustatTest, SharesPerThreadAndNode) {
  Scope s(Fixture("cpustat/t0"));
  auto recs = twoSnapshots("{}", "t1", s);
  // 4 threads x 11 + 11 node records + num_cpus.
  EXPECT_EQ(recs.size(), 4u * 11 + 11 + 1);
  EXPECT_TRUE(s.log.Errors().empty());

  struct Case {
    const char* metric;
    const char* cpu;  // "" for the node
    double value;
  } cases[] = {
      {"cpu_user", "0", 20},    {"cpu_system", "0", 10}, {"cpu_idle", "0", 68},  {"cpu_iowait", "0", 1},
      {"cpu_softirq", "0", 1},  {"cpu_used", "0", 32},   {"cpu_user", "1", 50},  {"cpu_idle", "1", 45},
      {"cpu_used", "1", 55},    {"cpu_used", "2", 0},    {"cpu_idle", "2", 100}, {"cpu_nice", "3", 5},
      {"cpu_used", "3", 100},   {"cpu_steal", "3", 0},   {"cpu_guest_nice", "3", 0},
      {"cpu_user", "", 160},    {"cpu_idle", "", 213},   {"cpu_used", "", 187},
  };
  for (const Case& k : cases) {
    double v = *k.cpu ? One(recs, k.metric, "type-id", k.cpu) : One(recs, k.metric, "type", "node");
    EXPECT_NEAR(v, k.value, 1e-9) << k.metric << " cpu" << k.cpu;
  }
  auto num = Select(recs, "num_cpus");
  ASSERT_EQ(num.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(*num[0]->FindField("value")), 4);
  for (const auto& m : recs) {
    EXPECT_EQ(Meta(m, "source"), "CpustatCollector");
    EXPECT_EQ(Meta(m, "group"), "CPU");
    EXPECT_EQ(Meta(m, "unit"), "Percent");
    const std::string type = Tag(m, "type");
    EXPECT_TRUE(type == "node" ? Tag(m, "type-id") == "<none>" : type == "hwthread") << m->String();
  }
}

TEST_F(CpustatTest, ExcludedIdleAlsoDropsUsed) {
  Scope s(Fixture("cpustat/t0"));
  auto recs = twoSnapshots(R"({"exclude_metrics": ["cpu_idle", "no_such_metric"]})", "t1", s);
  EXPECT_TRUE(Select(recs, "cpu_idle").empty());
  EXPECT_TRUE(Select(recs, "cpu_used").empty());
  EXPECT_EQ(recs.size(), 5u * 9 + 1);  // nine shares per line, num_cpus
  EXPECT_NEAR(One(recs, "cpu_user", "type-id", "1"), 50, 1e-9);
}

TEST_F(CpustatTest, BrokenLinesCostOnlyTheirMetrics) {
  Scope s(Fixture("cpustat/t0"));
  auto recs = twoSnapshots("{}", "broken", s);
  // cpu2 is cut after column 3: three shares, no idle, so no used.
  EXPECT_EQ(Select(recs, "cpu_system", "type-id", "2").size(), 1u);
  EXPECT_TRUE(Select(recs, "cpu_iowait", "type-id", "2").empty());
  EXPECT_TRUE(Select(recs, "cpu_used", "type-id", "2").empty());
  // cpu3's user counter is no number: the other shares stay.
  EXPECT_TRUE(Select(recs, "cpu_user", "type-id", "3").empty());
  EXPECT_NEAR(One(recs, "cpu_used", "type-id", "3"), 10, 1e-9);  // nice 5 + system 5
  // cpu4 came online after Init: no history, so no records, but it is a thread line.
  EXPECT_TRUE(Select(recs, "cpu_user", "type-id", "4").empty());
  EXPECT_EQ(std::get<int64_t>(*Select(recs, "num_cpus")[0]->FindField("value")), 5);

  // Back to whole lines 10 s later: a counter skipped last time grew over 20 s.
  s.Root(Fixture("cpustat/t1"));
  clock.Advance(10s);
  auto q = Queue();
  c.Read(0s, q);
  recs = Drain(q);
  EXPECT_NEAR(One(recs, "cpu_user", "type-id", "3"), 45, 1e-9);
  EXPECT_NEAR(One(recs, "cpu_idle", "type-id", "2"), 50, 1e-9);
  EXPECT_NEAR(One(recs, "cpu_system", "type-id", "2"), 0, 1e-9);  // read last time: unchanged since
}

TEST_F(CpustatTest, FirstReadGivesSharesSinceInitAndSecondSinceFirst) {
  Scope s(Fixture("cpustat/t0"));
  auto first = twoSnapshots("{}", "t1", s);
  EXPECT_NEAR(One(first, "cpu_user", "type-id", "3"), 90, 1e-9);
  // Same counters 5 s later: every share is 0.
  clock.Advance(5s);
  auto q = Queue();
  c.Read(0s, q);
  auto second = Drain(q);
  EXPECT_EQ(second.size(), first.size());
  EXPECT_NEAR(One(second, "cpu_user", "type-id", "3"), 0, 1e-9);
  EXPECT_NEAR(One(second, "cpu_used", "type", "node"), 0, 1e-9);
}

TEST_F(CpustatTest, FailuresAndConfiguration) {
  {
    Scope s(Fixture("empty"));
    orvcore::Error err = c.Init("{}");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "open " + Fixture("empty") + "/proc/stat: no such file or directory");
    EXPECT_EQ(s.log.CountError("[CpustatCollector|"), 1u);
    EXPECT_FALSE(c.Initialized());
    auto q = Queue();
    c.Read(0s, q);  // not initialised: nothing
    EXPECT_TRUE(Drain(q).empty());
  }
  {
    Scope s(Fixture("cpustat/t0"));
    EXPECT_TRUE(c.Init(R"({"exclude_metrics": "cpu_idle"})"));
    EXPECT_TRUE(c.Init("{"));
    ASSERT_FALSE(c.Init(R"({"EXCLUDE_METRICS": ["cpu_user"]})"));
    EXPECT_EQ(c.Name(), "CpustatCollector");
    EXPECT_TRUE(c.Parallel());
    // The file vanishes between readings: error entry, no records.
    s.Root(Fixture("empty"));
    auto q = Queue();
    c.Read(0s, q);
    EXPECT_TRUE(Drain(q).empty());
    EXPECT_EQ(s.log.CountError("/proc/stat: no such file or directory"), 1u);
    s.Root(Fixture("cpustat/t1"));
    clock.Advance(1s);
    c.Read(0s, q);
    EXPECT_TRUE(Select(Drain(q), "cpu_user").empty());
    c.Close();
    EXPECT_FALSE(c.Initialized());
  }
}
