#include "collectors/cpufreqMetric.h"

#include <gtest/gtest.h>

#include "pkg/orvTopology/orvTopology.h"
#include "support/harness.h"
#include "support/sysfsTopology.h"

using namespace harness;
using collectors::CPUFreqCollector;
using namespace std::chrono_literals;

namespace {
// The topology is read from the fixture tree and restored afterwards.
struct CpufreqTest : ::testing::Test {
  void TearDown() override {
    hostfs::SetRoot("");
    orvtopology::Reload();
  }
  void useTree(Scope& s, const std::string& tree) {
    s.Root(Fixture(tree));
    orvtopology::Reload();
  }
};
}  // namespace

TEST_F(CpufreqTest, OneRecordPerCore) {
  // 2 sockets x 2 cores x 2 threads; cpu3 runs slower than the rest.
  TempDir dir;
  testsupport::WriteCpuTopology(dir.path(), {.sockets = 2, .coresPerSocket = 2, .threadsPerCore = 2,
                                             .curFreqKHz = 2400000, .curFreqKHzOf = {{3, 1200000}}});
  Scope s(dir.path());
  orvtopology::Reload();
  CPUFreqCollector c;
  ASSERT_FALSE(c.Init(R"({"exclude_metrics": ["cpufreq"]})"));
  auto q = Queue();
  c.Read(0s, q);
  auto recs = Drain(q);
  ASSERT_EQ(recs.size(), 4u);  // first threads cpu0-3; siblings 4-7 are left out
  for (const auto& m : recs) {
    int id = std::stoi(Tag(m, "type-id"));
    EXPECT_LT(id, 4);
    EXPECT_EQ(Tag(m, "package_id"), id < 2 ? "0" : "1");
    EXPECT_EQ(Tag(m, "type"), "hwthread");
    EXPECT_EQ(std::get<int64_t>(*m->FindField("value")), id == 3 ? 1200000000 : 2400000000);
    EXPECT_EQ(m->Meta(), (orvmetric::MetaMap{{"source", "CPUFreqCollector"}, {"group", "CPU"}, {"unit", "Hz"}}));
  }
  // A second Init of an initialised collector changes nothing.
  EXPECT_FALSE(c.Init("{"));

  // Files that vanish or turn to garbage cost only their thread.
  const std::string rel = "sys/devices/system/cpu";
  dir.Remove(rel + "/cpu1/cpufreq/scaling_cur_freq");
  dir.Write(rel + "/cpu2/cpufreq/scaling_cur_freq", "n/a\n");
  dir.Write(rel + "/cpu3/cpufreq/scaling_cur_freq", "1800003\n");
  c.Read(0s, q);
  recs = Drain(q);
  EXPECT_EQ(recs.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(*Select(recs, "cpufreq", "type-id", "3")[0]->FindField("value")), 1800003000);
  const std::string file = dir.file(rel + "/cpu1/cpufreq/scaling_cur_freq");
  EXPECT_EQ(s.log.CountError("[Read(): Failed to read file '" + file + "': open " + file +
                             ": no such file or directory]"),
            1u);
  EXPECT_EQ(s.log.CountError(
                "[Read(): Failed to convert CPU frequency 'n/a' to int64: parsing \"n/a\": invalid syntax]"),
            1u);
}

TEST_F(CpufreqTest, InitFailures) {
  Scope s(Fixture("empty"));
  useTree(s, "orvTopology/nodie");  // no cpufreq directories: a VM
  CPUFreqCollector c;
  orvcore::Error err = c.Init("{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unable to access file '" + Fixture("orvTopology/nodie") +
                               "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq': no such file or directory");
  EXPECT_FALSE(c.Initialized());
  EXPECT_TRUE(c.Init(R"({"exclude_metrics": 1})"));
}
