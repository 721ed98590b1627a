/*
 * Runs the collector over fixture copies of /proc/cpuinfo: Init must find a frequency there, Read
 * puts records into a queue, and Drain empties the queue for comparison. Init and Read each look
 * at the tree that is the root at that moment, so a test can pass Init on a good tree and then
 * switch the root to make Read fail.
 */
#include "collectors/cpufreqCpuinfoMetric.h"

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace harness;
using collectors::CPUFreqCpuInfoCollector;
using namespace std::chrono_literals;

TEST(CpufreqCpuinfo, FirstThreadOfEachCore) {
  Scope s(Fixture("cpufreq_cpuinfo/ok"));
  CPUFreqCpuInfoCollector c;
  // This text is not JSON and Init still succeeds, so the configuration is not parsed here.
  ASSERT_FALSE(c.Init("ignored"));
  auto q = Queue();
  c.Read(0s, q);
  auto recs = Drain(q);
  ASSERT_EQ(recs.size(), 4u);  // processors 4-7 are the second threads of the cores of 0-3
  struct Case {
    const char* proc;
    const char* package;
    double mhz;
  } cases[] = {{"0", "0", 2100.0}, {"1", "0", 2099.998}, {"2", "1", 1000.112}, {"3", "1", 3701.004}};
  for (const Case& k : cases) {
    auto r = Select(recs, "cpufreq", "type-id", k.proc);
    ASSERT_EQ(r.size(), 1u) << k.proc;
    EXPECT_EQ(Tag(r[0], "package_id"), k.package);
    EXPECT_EQ(std::get<double>(*r[0]->FindField("value")), k.mhz);
    EXPECT_EQ(r[0]->Meta(),
              (orvmetric::MetaMap{{"source", "CPUFreqCpuInfoCollector"}, {"group", "CPU"}, {"unit", "MHz"}}));
  }
}

TEST(CpufreqCpuinfo, Failures) {
  {
    Scope s(Fixture("cpufreq_cpuinfo/nomhz"));
    CPUFreqCpuInfoCollector c;
    orvcore::Error err = c.Init("");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "No CPU frequency info found in " + Fixture("cpufreq_cpuinfo/nomhz") + "/proc/cpuinfo");
  }
  {
    Scope s(Fixture("empty"));
    CPUFreqCpuInfoCollector c;
    const std::string path = Fixture("empty") + "/proc/cpuinfo";
    orvcore::Error err = c.Init("");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "failed to open file '" + path + "': open " + path + ": no such file or directory");
  }
  // A bad value ends the reading; what was sent before stays sent.
  Scope s(Fixture("cpufreq_cpuinfo/ok"));
  CPUFreqCpuInfoCollector c;
  ASSERT_FALSE(c.Init(""));
  s.Root(Fixture("cpufreq_cpuinfo/bad"));
  auto q = Queue();
  c.Read(0s, q);
  auto recs = Drain(q);
  EXPECT_EQ(recs.size(), 2u);
  EXPECT_TRUE(Select(recs, "cpufreq", "type-id", "3").empty());
  // The message quotes the field with its leading blank, while the number parser got it without;
  // the comma and the letters O make it invalid.
  EXPECT_EQ(s.log.CountError(
                "[Read(): Failed to convert cpu MHz ' 2,1OO' to float64: parsing \"2,1OO\": invalid syntax]"),
            1u);
  s.Root(Fixture("empty"));
  // The queue was drained above, so a record found now could only come from this reading.
  c.Read(0s, q);
  EXPECT_TRUE(Drain(q).empty());
  EXPECT_EQ(s.log.CountError("[Read(): Failed to open file '" + Fixture("empty") + "/proc/cpuinfo'"), 1u);
}
