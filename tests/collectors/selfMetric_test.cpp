/*
 * Tests the collector that reports on its own process: heap figures, thread count, resource usage
 * and dropped records. Each group has its own switch in the configuration and sends nothing unless
 * it is on. Most figures vary from run to run, so the tests check names, order, types, units and
 * lower bounds; the drop counts are set by the test and compared exactly. Those counts are shared
 * by the whole process and have to be reset around their test.
 */
#include "collectors/selfMetric.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orvCore/dropCount.h"
#include "support/harness.h"

namespace {

using Names = std::vector<std::string>;

// Reads once into a queue of its own, so records of different reads never mix.
std::vector<orvmetric::OrvMetricPtr> readOnce(collectors::SelfCollector& c) {
  auto q = harness::Queue();
  c.Read(orvcore::Duration(0), q);
  return harness::Drain(q);
}

Names names(const std::vector<orvmetric::OrvMetricPtr>& ms) {
  Names v;
  for (const auto& m : ms) v.push_back(m->Name());
  return v;
}

// Turns on all switches but the drop counts and checks the order of the records, because the type
// checks further down address them by index.
TEST(SelfCollector, EverySwitchSendsItsFiguresWithOneTimeStamp) {
  harness::Scope s("");
  collectors::SelfCollector c;
  ASSERT_FALSE(c.Init(R"({"read_mem_stats": true, "read_threads": true, "read_native_calls": true,
                          "read_rusage": true})"));
  EXPECT_EQ(c.Name(), "SelfCollector");
  // The figures the allocator has no number for, and the native call count,
  // are left out; the log says why the latter sends nothing.
  ASSERT_EQ(s.log.Infos().size(), 1u);
  // The native call switch is accepted by Init, but its only effect is this one info entry.
  EXPECT_NE(s.log.Infos()[0].find("num_native_calls is not sent"), std::string::npos) << s.log.Infos()[0];

  std::vector<char> keepAlive(1 << 20, 'x');  // something live on the heap
  std::promise<void> release;
  // The thread blocks on the future until the promise is set, so it is certain to be alive during
  // the read.
  std::thread t([f = release.get_future()]() mutable { f.wait(); });  // a second thread while reading
  auto ms = readOnce(c);
  // Must come before join, which would otherwise wait forever. Both come before the next ASSERT,
  // because returning from the test with a joinable thread would terminate the process.
  release.set_value();
  t.join();
  ASSERT_EQ(names(ms), (Names{"heap_alloc", "heap_sys", "heap_idle", "heap_inuse", "num_threads", "rusage_user_time",
                              "rusage_system_time", "rusage_vol_ctx_switch", "rusage_invol_ctx_switch",
                              "rusage_signals", "rusage_major_pgfaults", "rusage_minor_pgfaults"}));
  for (const auto& m : ms) {
    EXPECT_EQ(orvmetric::MapString(m->Tags()), "map[type:node]");
    EXPECT_EQ(m->Time(), ms[0]->Time());
    const std::string* unit = m->FindMeta("unit");
    // The unit follows from the name: heap_alloc is in Bytes, rusage_user_time in seconds, and
    // counts such as num_threads have no unit at all.
    std::string want = m->Name().starts_with("heap_") ? "Bytes" : m->Name().ends_with("_time") ? "seconds" : "";
    EXPECT_EQ(unit ? *unit : "", want) << m->Name();
    EXPECT_EQ(*m->FindMeta("group"), "Self");
    EXPECT_EQ(*m->FindMeta("source"), "SelfCollector");
  }
  const auto& f = [&](size_t i) { return *ms[i]->FindField("value"); };
  // Indices follow the list of names above: 0 to 3 are the heap figures, 4 is num_threads, 5 and 6
  // are the two times, and 7 to 11 are the rusage counters.
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(std::holds_alternative<uint64_t>(f(i))) << ms[i]->Name();
  EXPECT_TRUE(std::holds_alternative<int64_t>(f(4)));
  // At least this thread and the waiting one. The test runner may have more.
  EXPECT_GE(std::get<int64_t>(f(4)), 2);
  EXPECT_TRUE(std::holds_alternative<double>(f(5)));
  EXPECT_TRUE(std::holds_alternative<double>(f(6)));
  for (size_t i = 7; i < ms.size(); ++i) EXPECT_TRUE(std::holds_alternative<int64_t>(f(i))) << ms[i]->Name();
  EXPECT_GT(std::get<int64_t>(f(11)), 0);  // a running process has had minor faults
}

TEST(SelfCollector, SwitchesOffSendNothingAndBadConfigFails) {
  harness::Scope s("");
  collectors::SelfCollector c;
  ASSERT_FALSE(c.Init("{}"));
  EXPECT_TRUE(c.Initialized());
  // With no switch set, the collector starts normally and sends nothing; that is not an error.
  EXPECT_TRUE(readOnce(c).empty());

  collectors::SelfCollector one;
  ASSERT_FALSE(one.Init(R"({"read_rusage": true})"));
  // Two times and five counters.
  EXPECT_EQ(readOnce(one).size(), 7u);

  collectors::SelfCollector bad;
  // The number 1 is not taken as true, so the configuration is rejected.
  orvcore::Error err = bad.Init(R"({"read_rusage": 1})");
  ASSERT_TRUE(err);
  EXPECT_FALSE(bad.Initialized());
  // Exactly one entry also shows that the two successful Inits above logged no error.
  ASSERT_EQ(s.log.Errors().size(), 1u);
  EXPECT_NE(s.log.Errors()[0].find("[SelfCollector|"), std::string::npos);
  EXPECT_NE(s.log.Errors()[0].find("[Error reading config: " + err.message() + "]"), std::string::npos) << s.log.Errors()[0];
}

TEST(SelfCollector, DropCountsPerComponentAndReasonAndInAll) {
  harness::Scope s("");
  // The counts belong to the process, not to the collector, so drops from earlier tests would
  // otherwise show up here.
  orvcore::ResetDroppedCounts();
  collectors::SelfCollector c;
  ASSERT_FALSE(c.Init(R"({"read_drop_counts": true})"));
  auto none = readOnce(c);
  // Without any drops there are no records per component, but the total is still sent, as 0.
  ASSERT_EQ(names(none), (Names{"dropped_records_total"}));
  EXPECT_EQ(std::get<uint64_t>(*none[0]->FindField("value")), 0u);

  // Two different pairs of component and reason give one record each, followed by the total of 10
  // + 2 = 12. The total carries no component or reason tag.
  orvcore::CountDropped("SinkManager", "shutdown", 10);
  orvcore::CountDropped("HttpSink(x)", "write failed", 2);
  auto ms = readOnce(c);
  ASSERT_EQ(names(ms), (Names{"dropped_records", "dropped_records", "dropped_records_total"}));
  EXPECT_EQ(orvmetric::MapString(ms[0]->Tags()), "map[component:SinkManager reason:shutdown type:node]");
  EXPECT_EQ(std::get<uint64_t>(*ms[0]->FindField("value")), 10u);
  EXPECT_EQ(orvmetric::MapString(ms[1]->Tags()), "map[component:HttpSink(x) reason:write failed type:node]");
  EXPECT_EQ(std::get<uint64_t>(*ms[2]->FindField("value")), 12u);
  EXPECT_EQ(orvmetric::MapString(ms[2]->Tags()), "map[type:node]");
  // Leaves the shared counts at zero for whatever test runs next in this process.
  orvcore::ResetDroppedCounts();
}

}  // namespace
