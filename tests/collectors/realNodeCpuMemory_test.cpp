// Runs the CPU, load and memory collectors against the real /proc and /sys
// of the machine the tests run on, and checks that what they report is
// plausible. A collector whose files this machine lacks (cpufreq in a VM,
// /proc/schedstat without scheduler statistics) is skipped.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/harness.h"
#include "collectors/cpufreqCpuinfoMetric.h"
#include "collectors/cpufreqMetric.h"
#include "collectors/cpustatMetric.h"
#include "collectors/loadavgMetric.h"
#include "collectors/memstatMetric.h"
#include "collectors/numastatsMetric.h"
#include "collectors/schedstatMetric.h"
#include "pkg/orvTopology/orvTopology.h"
#include "support/testProcess.h"
#include "support/configEntry.h"

using namespace harness;
using namespace std::chrono_literals;

namespace {

struct RealNodeCpuMemory : ::testing::Test {
  void SetUp() override {
    hostfs::SetRoot("");
    orvtopology::Reload();
  }
  std::vector<orvmetric::OrvMetricPtr> read(collectors::MetricCollector& c) {
    auto q = Queue();
    c.Read(0s, q);
    return Drain(q);
  }
  static double value(const orvmetric::OrvMetricPtr& m) {
    double d = 0;
    EXPECT_TRUE(orvmetric::AsFloat64(*m->FindField("value"), d));
    return d;
  }
};

// Sum of all counters of the node line of /proc/stat, in clock ticks.
int64_t nodeTicks() {
  std::ifstream f("/proc/stat");
  std::string word;
  f >> word;
  int64_t sum = 0, v = 0;
  for (int i = 0; i < 8 && (f >> v); ++i) sum += v;  // user..steal; guest is inside user
  return sum;
}

}  // namespace

TEST_F(RealNodeCpuMemory, Topology) {
  auto info = orvtopology::CpuInfo();
  EXPECT_GE(info.NumHWthreads, 1);
  EXPECT_GE(info.NumSockets, 1);
  EXPECT_GE(info.SMTWidth, 1);
  EXPECT_LE(info.NumHWthreads, 16384);
  for (const auto& e : orvtopology::CpuData()) {
    EXPECT_GE(e.Core, 0) << e.CpuID;
    EXPECT_GE(e.Socket, 0) << e.CpuID;
    EXPECT_EQ(e.SMT >= 0, !e.CoreCPUsList.empty()) << e.CpuID;
  }
}

TEST_F(RealNodeCpuMemory, Cpustat) {
  if (!hostfs::Exists("/proc/stat")) GTEST_SKIP();
  collectors::CpustatCollector c;
  ASSERT_FALSE(c.Init(support::Entry("{}")));
  // Let a few hundred milliseconds of processor time pass so that the
  // tick counters give shares with little rounding.
  const long nthreads = ::sysconf(_SC_NPROCESSORS_ONLN);
  const int64_t start = nodeTicks();
  ASSERT_TRUE(testsupport::WaitFor([&] { return nodeTicks() - start >= 25 * nthreads; }, 10s));
  auto recs = read(c);
  const double n = static_cast<double>(Select(recs, "num_cpus").size() == 1 ? One(recs, "num_cpus") : 0);
  EXPECT_GE(n, 1);
  EXPECT_EQ(recs.size(), static_cast<size_t>(n + 1) * 11 + 1);
  // used + idle is all the time there was: about 100 % per thread.
  double node = One(recs, "cpu_used", "type", "node") + One(recs, "cpu_idle", "type", "node");
  EXPECT_GT(node, 60 * n);
  EXPECT_LT(node, 140 * n);
  for (const auto& m : recs) {
    if (m->Name() == "num_cpus") continue;
    EXPECT_GE(value(m), 0) << m->String();
    if (Tag(m, "type") == "hwthread") {
      EXPECT_LT(value(m), 200) << m->String();
    }
  }
}

TEST_F(RealNodeCpuMemory, LoadavgAndMemstat) {
  collectors::LoadavgCollector l;
  ASSERT_FALSE(l.Init(support::Entry("{}")));
  auto recs = read(l);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_GE(One(recs, "load_one"), 0);
  EXPECT_GE(One(recs, "proc_run"), 1);  // this test is running
  EXPECT_GE(One(recs, "proc_total"), One(recs, "proc_run"));

  const bool numa = hostfs::Exists("/sys/devices/system/node/node0/meminfo");
  collectors::MemstatCollector m;
  ASSERT_FALSE(m.Init(support::Entry(numa ? R"({"numa_stats": true})" : "{}")));
  recs = read(m);
  double total = One(recs, "mem_total", "type", "node");
  EXPECT_GT(total, 1024);
  EXPECT_LE(One(recs, "mem_free", "type", "node"), total);
  EXPECT_LE(One(recs, "mem_available", "type", "node"), total);
  EXPECT_GT(One(recs, "mem_used", "type", "node"), 0);
  EXPECT_EQ(Meta(Select(recs, "mem_total", "type", "node")[0], "unit"), "kB");
  if (numa) {
    double domains = 0;
    for (const auto& r : Select(recs, "mem_total", "type", "memoryDomain")) domains += value(r);
    EXPECT_GT(domains, 0);
    EXPECT_LE(domains, total * 1.01);
  }
}

TEST_F(RealNodeCpuMemory, NumastatsSchedstatCpufreq) {
  if (hostfs::Exists("/sys/devices/system/node/node0/numastat")) {
    collectors::NUMAStatsCollector c;
    ASSERT_FALSE(c.Init(support::Entry("")));
    auto recs = read(c);
    EXPECT_GT(One(recs, "numastats_numa_hit", "memoryDomain", "0"), 0);
  }
  if (hostfs::Exists("/proc/schedstat")) {
    collectors::SchedstatCollector c;
    ASSERT_FALSE(c.Init(support::Entry("{}")));
    auto recs = read(c);
    EXPECT_FALSE(recs.empty());
    for (const auto& r : recs) EXPECT_GE(value(r), 0) << r->String();
  }
  if (hostfs::Exists("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) {
    collectors::CPUFreqCollector c;
    ASSERT_FALSE(c.Init(support::Entry("{}")));
    auto recs = read(c);
    EXPECT_FALSE(recs.empty());
    for (const auto& r : recs) {
      EXPECT_GT(value(r), 1e8) << r->String();  // 100 MHz .. 10 GHz, in Hz
      EXPECT_LT(value(r), 1e10) << r->String();
    }
  }
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::stringstream text;
  text << cpuinfo.rdbuf();
  if (text.str().find("cpu MHz") != std::string::npos) {
    collectors::CPUFreqCpuInfoCollector c;
    ASSERT_FALSE(c.Init(support::Entry("")));
    auto recs = read(c);
    EXPECT_FALSE(recs.empty());
    for (const auto& r : recs) {
      EXPECT_GT(value(r), 100) << r->String();
      EXPECT_LT(value(r), 10000) << r->String();
    }
  }
}
