/*
 * Tests the load per hardware thread, which the collector derives from the growth of the times in
 * /proc/schedstat between two snapshots. Init takes the first snapshot; a test then points the
 * root at another fixture, advances the fake clock and calls Read, which divides the growth by the
 * time passed. The clock must be set before Init so that both snapshots are timed by it.
 */
#include "collectors/schedstatMetric.h"

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace harness;
using collectors::SchedstatCollector;
using namespace std::chrono_literals;

TEST(Schedstat, LoadPerThreadFromTwoSnapshots) {
  Scope s(Fixture("schedstat/t0"));
  SchedstatCollector c;
  FakeClock clock;
  c.SetClock(clock.Fn());
  ASSERT_FALSE(c.Init(R"({"exclude_metrics": ["cpu_load_core"]})"));
  // Swaps the files under the running collector: Init saw t0, the next Read sees t1.
  s.Root(Fixture("schedstat/t1"));
  clock.Advance(10s);
  auto q = Queue();
  c.Read(0s, q);
  auto recs = Drain(q);
  ASSERT_EQ(recs.size(), 4u);  // exclude_metrics is accepted but changes nothing
  // The load is the growth in seconds over the 10 s that passed, so cpu1's 0.25 means 2.5 s. Time
  // spent waiting counts as well, which is how cpu3 can reach 3.0.
  EXPECT_NEAR(One(recs, "cpu_load_core", "type-id", "0"), 1.0, 1e-12);
  EXPECT_NEAR(One(recs, "cpu_load_core", "type-id", "1"), 0.25, 1e-12);
  EXPECT_NEAR(One(recs, "cpu_load_core", "type-id", "2"), 0.0, 1e-12);
  EXPECT_NEAR(One(recs, "cpu_load_core", "type-id", "3"), 3.0, 1e-12);
  for (const auto& m : recs) {
    EXPECT_EQ(Tag(m, "type"), "hwthread");
    EXPECT_EQ(Meta(m, "source"), "SchedstatCollector");
    EXPECT_EQ(Meta(m, "group"), "SCHEDSTAT");
    EXPECT_EQ(Meta(m, "unit"), "<none>");
  }
  // Unchanged counters 2 s later: no load.
  clock.Advance(2s);
  // The root still points at t1, so the growth is zero. The result is a record with value 0, not a
  // missing record.
  c.Read(0s, q);
  recs = Drain(q);
  EXPECT_NEAR(One(recs, "cpu_load_core", "type-id", "3"), 0.0, 1e-12);
  EXPECT_TRUE(s.log.Errors().empty());
}

TEST(Schedstat, Failures) {
  // One collector serves all three blocks, so the last one also shows that Init can succeed after
  // earlier failures.
  SchedstatCollector c;
  {
    Scope s(Fixture("schedstat/t0"));
    orvcore::Error err = c.Init(R"({"exclude_metrics": 5})");
    ASSERT_TRUE(err);
    // The error is logged once under the collector's name and also returned, with the same text in
    // both places.
    EXPECT_EQ(s.log.CountError("[SchedstatCollector|"), 1u);
    EXPECT_EQ(s.log.CountError("[Error reading config: " + err.message() + "]"), 1u);
  }
  {
    Scope s(Fixture("empty"));
    orvcore::Error err = c.Init("{}");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "open " + Fixture("empty") + "/proc/schedstat: no such file or directory");
    EXPECT_FALSE(c.Initialized());
  }
  {
    Scope s(Fixture("schedstat/t0"));
    ASSERT_FALSE(c.Init("{}"));
    s.Root(Fixture("empty"));
    auto q = Queue();
    // A file that disappears after Init costs this Read its records and logs one error.
    c.Read(0s, q);
    EXPECT_TRUE(Drain(q).empty());
    EXPECT_EQ(s.log.CountError("/proc/schedstat: no such file or directory"), 1u);
  }
}

TEST(Schedstat, ShortLinesAreSkippedAndBadValuesCountAsZero) {
  Scope s(Fixture("schedstat/t0"));
  SchedstatCollector c;
  FakeClock clock;
  c.SetClock(clock.Fn());
  ASSERT_FALSE(c.Init("{}"));
  s.Root(Fixture("schedstat/broken"));
  clock.Advance(10s);
  auto q = Queue();
  c.Read(0s, q);
  auto recs = Drain(q);
  // Three of the four threads remain, because cpu1's line is too short to use.
  EXPECT_EQ(recs.size(), 3u);
  EXPECT_TRUE(Select(recs, "cpu_load_core", "type-id", "1").empty());
  // cpu3's wait time reads as 0, a drop of 1.456230778 s against t0 in 10 s.
  EXPECT_NEAR(One(recs, "cpu_load_core", "type-id", "3"), 1.0 - 0.1456230778, 1e-12);
  // cpu1 keeps its history: back to the full line, the growth since t0 counts.
  s.Root(Fixture("schedstat/t1"));
  clock.Advance(10s);
  c.Read(0s, q);
  recs = Drain(q);
  // cpu1's last good sample is from t0, 20 s ago. The same 2.5 s of growth that gave 0.25 over 10
  // s now gives 2.5 / 20 = 0.125.
  EXPECT_NEAR(One(recs, "cpu_load_core", "type-id", "1"), 0.125, 1e-12);
}
