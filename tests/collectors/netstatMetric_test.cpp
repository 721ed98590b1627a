/*
 * Checks how the network collector turns /proc/net/dev into counters and rates. A typical test
 * points the host file root at a fixture, calls Init with a JSON block, then Read, and drains the
 * queue to look at the records. A rate needs two readings, so the clock and the file have to
 * change before the second Read. Time comes from a fake clock that the tests advance, which lets
 * the rates be compared as exact numbers.
 */
#include "collectors/netstatMetric.h"

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace harness;
using collectors::NetstatCollector;

namespace {

// clock is declared before c, so it outlives the collector that SetUp hands its function to.
// GoogleTest builds a new fixture object for each test, so no counters or time base pass from one
// test to the next.
struct NetstatTest : ::testing::Test {
  FakeClock clock;
  NetstatCollector c;
  orvmetric::MetricChan ch = Queue();
  void SetUp() override { c.SetClock(clock.Fn()); }
};

TEST_F(NetstatTest, CountersThenRatesOverTheTimeBetweenReadings) {
  FixtureRoot root(Fixture("netstat/first"));
  // wlan9 is not in the fixture. Beside devices that are found it is passed over, but alone it
  // makes Init fail, as InitFailures shows.
  ASSERT_FALSE(c.Init(R"({"include_devices": ["eth0", "ib0", "wlan9"], "send_derived_values": true})"));
  EXPECT_EQ(c.Name(), "NetstatCollector");
  EXPECT_TRUE(c.Parallel());

  c.Read({}, ch);
  auto first = Drain(ch);
  ASSERT_EQ(first.size(), 8u);  // four counters of two interfaces, no rates yet
  EXPECT_EQ(OneField(first, "net_bytes_in", "stype-id", "eth0"), I64(41571752));
  EXPECT_EQ(OneField(first, "net_pkts_in", "stype-id", "eth0"), I64(1329));
  EXPECT_EQ(OneField(first, "net_bytes_out", "stype-id", "eth0"), I64(62066));
  EXPECT_EQ(OneField(first, "net_pkts_out", "stype-id", "eth0"), I64(825));
  // Received bytes of more than eight digits follow the colon without a blank.
  EXPECT_EQ(OneField(first, "net_bytes_in", "stype-id", "ib0"), I64(123456789012));
  EXPECT_EQ(OneField(first, "net_bytes_out", "stype-id", "ib0"), I64(987654321098));
  EXPECT_TRUE(Select(first, "net_bytes_in", "stype-id", "lo").empty());
  auto m = Select(first, "net_pkts_in", "stype-id", "eth0").at(0);
  EXPECT_EQ(m->Tags(), (orvmetric::TagMap{{"type", "node"}, {"stype", "network"}, {"stype-id", "eth0"}}));
  EXPECT_EQ(m->Meta(), (orvmetric::MetaMap{{"group", "Network"}, {"unit", "packets"}, {"source", "NetstatCollector"}}));
  EXPECT_EQ(m->Time(), clock.now.wall);

  // The clock has to move before the second Read because the rates divide by the time between
  // readings. eth0 received 42571752 - 41571752 = 1000000 bytes in 10 s, which gives 100000
  // bytes/sec.
  clock.Advance(std::chrono::seconds(10));
  root.Switch(Fixture("netstat/later"));
  c.Read({}, ch);
  auto second = Drain(ch);
  // Two interfaces with four counters and four rates each.
  ASSERT_EQ(second.size(), 16u);
  EXPECT_EQ(OneField(second, "net_bytes_in", "stype-id", "eth0"), I64(42571752));
  EXPECT_EQ(OneField(second, "net_bytes_in_bw", "stype-id", "eth0"), F64(100000.0));
  EXPECT_EQ(OneField(second, "net_pkts_in_bw", "stype-id", "eth0"), F64(50.0));
  EXPECT_EQ(OneField(second, "net_bytes_out_bw", "stype-id", "eth0"), F64(1000.0));
  EXPECT_EQ(OneField(second, "net_pkts_out_bw", "stype-id", "eth0"), F64(10.0));
  // A counter that went down (reset) gives a negative rate, sent as it is.
  EXPECT_EQ(OneField(second, "net_bytes_in_bw", "stype-id", "ib0"), F64((1000.0 - 123456789012.0) / 10.0));
  auto r = Select(second, "net_bytes_in_bw", "stype-id", "eth0").at(0);
  EXPECT_EQ(Meta(r, "unit"), "bytes/sec");
  EXPECT_EQ(Meta(Select(second, "net_pkts_out_bw", "stype-id", "eth0").at(0), "unit"), "packets/sec");
  EXPECT_EQ(r->Time(), clock.now.wall);
}

TEST_F(NetstatTest, SendSwitches) {
  FixtureRoot root(Fixture("netstat/first"));
  // The counts are for one interface. A rate needs an earlier reading, so the first Read sends
  // none, and the last case shows the defaults: counters on, rates off.
  struct Case {
    const char* cfg;
    size_t firstCount, secondCount;
  } cases[] = {
      {R"({"include_devices": ["eth0"], "send_abs_values": false, "send_derived_values": false})", 0, 0},
      {R"({"include_devices": ["eth0"], "send_abs_values": false, "send_derived_values": true})", 0, 4},
      {R"({"include_devices": ["eth0"]})", 4, 4},
  };
  for (const auto& k : cases) {
    // A new collector starts without a base, and the root must go back to the first fixture
    // because the previous case left it on the later one. The clock can run on, since only the
    // difference between two readings counts.
    NetstatCollector n;
    n.SetClock(clock.Fn());
    root.Switch(Fixture("netstat/first"));
    ASSERT_FALSE(n.Init(k.cfg)) << k.cfg;
    n.Read({}, ch);
    EXPECT_EQ(Drain(ch).size(), k.firstCount) << k.cfg;
    clock.Advance(std::chrono::seconds(5));
    root.Switch(Fixture("netstat/later"));
    n.Read({}, ch);
    auto second = Drain(ch);
    EXPECT_EQ(second.size(), k.secondCount) << k.cfg;
    // Two cases expect four records, so the config text tells the one with rates from the one with
    // counters. The same 1000000 bytes now fall into 5 s, hence 200000.
    if (k.secondCount == 4 && std::string(k.cfg).find("derived_values\": true") != std::string::npos) {
      EXPECT_EQ(OneField(second, "net_bytes_in_bw"), F64(200000.0));
    }
  }
}

TEST_F(NetstatTest, ShortLineGivesOnlyItsColumns) {
  FixtureRoot root(Fixture("netstat/first"));
  ASSERT_FALSE(c.Init(R"({"include_devices": ["bond0"]})"));
  c.Read({}, ch);
  auto ms = Drain(ch);
  // The line stops before the transmit columns: the two receive counters are still sent, and the
  // missing ones are left out rather than sent as zero.
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(OneField(ms, "net_bytes_in"), I64(120));
  EXPECT_EQ(OneField(ms, "net_pkts_in"), I64(3));
}

TEST_F(NetstatTest, InitFailures) {
  FixtureRoot root(Fixture("netstat/first"));
  LogCapture log;
  struct Case {
    const char* cfg;
    const char* err;
  } cases[] = {
      {"{}", "no devices to collector metrics found"},
      {R"({"include_devices": ["wlan9"]})", "no devices to collector metrics found"},
  };
  for (const auto& k : cases) {
    NetstatCollector n;
    orvcore::Error e = n.Init(k.cfg);
    EXPECT_EQ(e.message(), k.err) << k.cfg;
    EXPECT_FALSE(n.Initialized());
  }

  NetstatCollector bad;
  // A string where a list is expected makes Init fail, and the same message is both returned and
  // logged under the collector's name.
  orvcore::Error e = bad.Init(R"({"include_devices": "eth0"})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(log.ErrorContains("[NetstatCollector|"));
  EXPECT_TRUE(log.ErrorContains("[Error reading config: " + e.message() + "]"));

  TempDir empty;
  // Init opens the file itself, so a root without it fails here already, and the reported path
  // includes the root.
  root.Switch(empty.Dir());
  NetstatCollector missing;
  e = missing.Init(R"({"include_devices": ["eth0"]})");
  EXPECT_EQ(e.message(), "open " + empty.Dir() + "/proc/net/dev: no such file or directory");
  EXPECT_TRUE(log.ErrorContains(e.message()));
}

TEST_F(NetstatTest, FailedReadMovesTheTimeBase) {
  TempDir t;
  // The first eight columns are received traffic and the next eight sent traffic. The two lines
  // differ in received bytes alone.
  const std::string line1 = "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n";
  const std::string line2 = "  eth0: 3000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n";
  t.Write("proc/net/dev", line1);
  FixtureRoot root(t.Dir());
  LogCapture log;
  ASSERT_FALSE(c.Init(R"({"include_devices": ["eth0"], "send_abs_values": false, "send_derived_values": true})"));
  c.Read({}, ch);
  // The readings fall at 0 s, 10 s (failed) and 14 s. The failed one keeps the byte base of 1000
  // but moves the time base, so the last rate is (3000 - 1000) / 4 = 500. Over the full 14 s it
  // would be about 143.
  clock.Advance(std::chrono::seconds(10));
  t.Remove("proc/net/dev");
  c.Read({}, ch);
  EXPECT_TRUE(log.ErrorContains("open " + t.Dir() + "/proc/net/dev: no such file or directory"));
  EXPECT_TRUE(Drain(ch).empty());

  clock.Advance(std::chrono::seconds(4));
  t.Write("proc/net/dev", line2);
  c.Read({}, ch);
  auto ms = Drain(ch);
  EXPECT_EQ(OneField(ms, "net_bytes_in_bw"), F64(500.0));  // 2000 bytes over the 4 s since the failed reading
}

TEST_F(NetstatTest, ReadBeforeInitSendsNothing) {
  FixtureRoot root(Fixture("netstat/first"));
  c.Read({}, ch);
  EXPECT_TRUE(Drain(ch).empty());
}

}  // namespace
