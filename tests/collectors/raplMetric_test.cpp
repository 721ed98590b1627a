/*
 * Checks that energy counters under a powercap tree come out as average power in watts, using a
 * private copy of the fixture and a hand-driven clock, so every expected number is exact. Each
 * test that measures builds a Node, attaches its clock to the collector and calls Init, whose
 * reading is the baseline. It then moves the clock, usually rewrites counters, and reads. Power is
 * the energy difference in microjoules over the monotonic time between two readings. The other
 * cases cover zone exclusion, failing Init calls and readings that yield no record.
 */
#include "collectors/raplMetric.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/testProcess.h"

namespace {

using Names = std::vector<std::string>;
constexpr const char* kBase = "/sys/devices/virtual/powercap/intel-rapl";

// A copy of the fixture whose counters the test moves, and a clock that
// moves only when the test says so.
struct Node {
  // Declared before root, because root's initializer copies the fixture into this directory.
  testsupport::TempDir dir;
  std::string root = harness::CopyFixture("rapl", dir.file("root"));
  // Shared with the clock given to the collector, so the const methods below can move the time it
  // sees. Wall and monotonic time start at unrelated values.
  std::shared_ptr<collectors::support::ReadTime> now =
      std::make_shared<collectors::support::ReadTime>(collectors::support::ReadTime{
          orvcore::FromUnix(1700000000), std::chrono::steady_clock::time_point(std::chrono::hours(1))});

  // The zone is a path below kBase, so a sub-zone is written as "intel-rapl:0/intel-rapl:0:1". The
  // value is text, which lets a test write something that is no number.
  void Energy(const std::string& zone, const std::string& value) const {
    testsupport::WriteFile(root + kBase + "/" + zone + "/energy_uj", value + "\n");
  }
  void Advance(orvcore::Duration d) const {
    now->wall += d;
    now->mono += d;
  }
  void StepWallClock(orvcore::Duration d) const { now->wall += d; }
  // Must run before Init, or the baseline would carry the real time instead of the test's. The
  // lambda holds its own reference to the time and copies it out at each call.
  void Attach(collectors::RAPLCollector& c) const {
    auto p = now;
    c.SetClock([p] { return *p; });
  }
};

// "id zone_name sub_zone_name value" per record.
Names readOnce(collectors::RAPLCollector& c) {
  auto q = harness::Queue();
  c.Read(orvcore::Duration(0), q);
  Names v;
  for (const auto& m : harness::Drain(q)) {
    EXPECT_EQ(m->Name(), "rapl_average_power");
    EXPECT_FALSE(m->HasTag("type"));
    EXPECT_EQ(orvmetric::MapString(m->Meta()), "map[group:energy source:RAPLCollector unit:Watt]");
    double w = 0;
    EXPECT_TRUE(orvmetric::AsFloat64(*m->FindField("value"), w));
    // A missing tag shows as "-", as sub_zone_name does for a package zone, so each record keeps
    // four columns.
    auto tag = [&](const char* k) { return m->FindTag(k) ? *m->FindTag(k) : std::string("-"); };
    v.push_back(tag("id") + " " + tag("zone_name") + " " + tag("sub_zone_name") + " " +
                orvmetric::ToString(*m->FindField("value")));
  }
  return v;
}

TEST(RAPLCollector, AveragePowerOfZonesAndSubZonesOverTheTimeBetweenReadings) {
  Node n;
  harness::Scope s(n.root);
  // Debug output is on just around Init, so that its message about the zones found is captured.
  orvlogger::SetDebug(true);
  collectors::RAPLCollector c;
  n.Attach(c);
  ASSERT_FALSE(c.Init("{}"));
  orvlogger::SetDebug(false);
  EXPECT_EQ(c.Name(), "RAPLCollector");
  ASSERT_EQ(s.log.Debugs().size(), 1u);
  EXPECT_NE(s.log.Debugs()[0].find(
                "[RAPLCollector] [initialized 5 zones with running average power limit (RAPL) monitoring attributes]"),
            std::string::npos)
      << s.log.Debugs()[0];

  // Two seconds later: package-0 used 300 J, its core 100 J, its dram 10 J;
  // package-1 120 J; the dram of package-1 wrapped from 990 to 10 (range 1000).
  n.Advance(std::chrono::seconds(2));
  // The baseline here is 1000000 uJ, so 300 J over 2 s gives 150 W.
  n.Energy("intel-rapl:0", "301000000");
  n.Energy("intel-rapl:0/intel-rapl:0:0", "100400000");
  n.Energy("intel-rapl:0/intel-rapl:0:1", "10200000");
  n.Energy("intel-rapl:1", "122000000");
  // The wrapped difference is 1000 - 990 + 10 = 20 uJ, over 2 s 10 uW, printed as 1e-05.
  n.Energy("intel-rapl:1/intel-rapl:1:0", "10");
  EXPECT_EQ(readOnce(c), (Names{"0 package-0 - 150", "0:0 package-0 core 50", "0:1 package-0 dram 5",
                                "1 package-1 - 60", "1:0 package-1 dram 1e-05"}));

  // The next reading starts from the values just read; half a second.
  n.Advance(std::chrono::milliseconds(500));
  // 351 J - 301 J = 50 J in 0.5 s gives 100 W; measured from Init it would be 140 W.
  n.Energy("intel-rapl:0", "351000000");
  EXPECT_EQ(readOnce(c)[0], "0 package-0 - 100");
  EXPECT_TRUE(s.log.Errors().empty());
}

TEST(RAPLCollector, ExclusionsByIdAndByName) {
  struct Case {
    std::string config;
    Names ids;
  } cases[] = {
      {R"({"exclude_device_by_name": ["dram"]})", {"0", "0:0", "1"}},
      // A zone left out keeps its sub-zones.
      {R"({"exclude_device_by_id": ["0", "1:0"]})", {"0:0", "0:1", "1"}},
      {R"({"exclude_device_by_name": ["package-1"], "exclude_device_by_id": ["0:0"]})", {"0", "0:1", "1:0"}},
  };
  for (const auto& tc : cases) {
    Node n;
    harness::Scope s(n.root);
    collectors::RAPLCollector c;
    n.Attach(c);
    ASSERT_FALSE(c.Init(tc.config)) << tc.config;
    // The counters stay as they were, but time must pass: a zone with no energy used still gives a
    // record, while a span of zero gives none.
    n.Advance(std::chrono::seconds(1));
    Names ids;
    for (const auto& r : readOnce(c)) ids.push_back(r.substr(0, r.find(' ')));
    EXPECT_EQ(ids, tc.ids) << tc.config;
  }
}

TEST(RAPLCollector, InitFailures) {
  testsupport::TempDir d;
  // The base directory exists but holds just a plain file, so the search for zones comes up empty.
  testsupport::WriteFile(d.file("none/sys/devices/virtual/powercap/intel-rapl/enabled"), "1\n");
  struct Case {
    std::string root, config, error, logged;
  } cases[] = {
      {d.file("none"), "{}", "unable to find any zones under /sys/devices/virtual/powercap/intel-rapl", ""},
      {harness::Fixture("rapl"), R"({"exclude_device_by_name": ["package-0", "package-1", "core", "dram"]})",
       "no running average power limit (RAPL) device found in /sys/devices/virtual/powercap/intel-rapl", ""},
      {harness::Fixture("rapl"), R"({"exclude_device_by_id": "0"})", "", "[RAPLCollector|"},
      {harness::Fixture("rapl"), "[1,", "", "Error reading config:"},
  };
  for (const auto& tc : cases) {
    harness::Scope s(tc.root);
    collectors::RAPLCollector c;
    orvcore::Error err = c.Init(tc.config);
    ASSERT_TRUE(err) << tc.config;
    EXPECT_FALSE(c.Initialized());
    // An empty error or logged column means that part is not checked. The two configuration errors
    // are matched through the log, which must also contain the returned message.
    if (!tc.error.empty()) {
      EXPECT_EQ(err.message(), tc.error);
    }
    if (!tc.logged.empty()) {
      ASSERT_EQ(s.log.Errors().size(), 1u);
      EXPECT_NE(s.log.Errors()[0].find(tc.logged), std::string::npos) << s.log.Errors()[0];
      EXPECT_NE(s.log.Errors()[0].find(err.message()), std::string::npos) << s.log.Errors()[0];
    }
  }
}

TEST(RAPLCollector, BadReadingsCostTheirRecordAndTheNextAveragesOverTheLongerSpan) {
  Node n;
  harness::Scope s(n.root);
  collectors::RAPLCollector c;
  n.Attach(c);
  // Leaves package-0 as the one zone, so an empty result means its reading was dropped.
  ASSERT_FALSE(c.Init(R"({"exclude_device_by_name": ["core", "dram", "package-1"]})"));

  n.Advance(std::chrono::seconds(1));
  n.Energy("intel-rapl:0", "garbage");
  EXPECT_TRUE(readOnce(c).empty());
  n.Advance(std::chrono::seconds(1));
  std::filesystem::remove(n.root + kBase + "/intel-rapl:0/energy_uj");
  EXPECT_TRUE(readOnce(c).empty());
  // 3 s after Init, 90 J since Init.
  n.Advance(std::chrono::seconds(1));
  // Writes the removed file anew. The two failed readings left the baseline alone: (91 - 1) J over
  // 3 s is 30 W.
  n.Energy("intel-rapl:0", "91000000");
  EXPECT_EQ(readOnce(c), (Names{"0 package-0 - 30"}));
  EXPECT_TRUE(s.log.Errors().empty());

  // No time between two readings: no infinite power; the reading after that
  // measures from the later one.
  n.Energy("intel-rapl:0", "92000000");
  // The reading gives no record but still becomes the baseline, so the next one computes (95 - 92)
  // J over 1 s, 3 W; from the older value it would be 4 W.
  EXPECT_TRUE(readOnce(c).empty());
  // A wall clock stepped back changes the time stamp, not the span.
  n.StepWallClock(-std::chrono::hours(1));
  n.Advance(std::chrono::seconds(1));
  n.Energy("intel-rapl:0", "95000000");
  auto q = harness::Queue();
  c.Read(orvcore::Duration(0), q);
  auto ms = harness::Drain(q);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(orvmetric::ToString(*ms[0]->FindField("value")), "3");
  // The record carries the stepped-back wall time, although the power came from the monotonic
  // clock.
  EXPECT_EQ(ms[0]->Time(), n.now->wall);
}

}  // namespace
