/*
 * Drives the InfiniBand collector against counter trees on disk, some prepared as fixtures and
 * some written by the test itself. A test points the root at a tree, calls Init, lets Read fill a
 * queue and drains that queue into records it can select by name and device. Init looks for ports
 * and checks their files, so a tree must be in place before it and can be damaged or switched only
 * afterwards. Rates need two readings with the fake clock moved in between.
 */
#include "collectors/infinibandMetric.h"

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/configEntry.h"

using namespace harness;
using collectors::InfinibandCollector;

namespace {

// The collector takes its time from the fake clock, so the interval between two readings is
// exactly what a test advances it by.
struct InfinibandTest : ::testing::Test {
  FakeClock clock;
  InfinibandCollector c;
  orvmetric::MetricChan ch = Queue();
  void SetUp() override { c.SetClock(clock.Fn()); }
};

// A port directory with its lid and four counters.
void writePort(const TempDir& t, const std::string& dev, const std::string& port, const std::string& lid,
               const std::array<std::string, 4>& counters) {
  // The path is relative to the temporary directory, which the tests install as the root, so it
  // has the same shape as the real sysfs path.
  const std::string base = "sys/class/infiniband/" + dev + "/ports/" + port + "/";
  t.Write(base + "lid", lid + "\n");
  // The order here fixes the meaning of the counters argument: received data, sent data, received
  // packets, sent packets.
  const char* files[] = {"port_rcv_data", "port_xmit_data", "port_rcv_packets", "port_xmit_packets"};
  for (size_t i = 0; i < 4; ++i) t.Write(base + "counters/" + files[i], counters[i] + "\n");
}

TEST_F(InfinibandTest, CountersScaledTotalsAndRates) {
  FixtureRoot root(Fixture("ibstat/first"));
  ASSERT_FALSE(c.Init(support::Entry(R"({"send_total_values": true, "send_derived_values": true})")));
  EXPECT_EQ(c.Name(), "InfinibandCollector");

  // Rates are enabled but the first reading has nothing to compare with, so it yields totals and
  // counters alone.
  c.Read({}, ch);
  auto first = Drain(ch);
  // Two ports with an address (mlx5_0 port 2 has lid 0x0): four counters and two totals each.
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(OneField(first, "ib_recv", "device", "mlx5_0"), I64(1000));  // 250 units of four octets
  EXPECT_EQ(OneField(first, "ib_xmit", "device", "mlx5_0"), I64(2000));
  EXPECT_EQ(OneField(first, "ib_recv_pkts", "device", "mlx5_0"), I64(10));
  EXPECT_EQ(OneField(first, "ib_total", "device", "mlx5_0"), I64(3000));
  EXPECT_EQ(OneField(first, "ib_total_pkts", "device", "mlx5_0"), I64(30));
  EXPECT_EQ(OneField(first, "ib_total", "device", "mlx4_0"), I64(60));
  auto m = Select(first, "ib_recv", "device", "mlx5_0").at(0);
  EXPECT_EQ(m->Tags(), (orvmetric::TagMap{{"type", "node"}, {"device", "mlx5_0"}, {"port", "1"}, {"lid", "0x1b"}}));
  EXPECT_EQ(m->Meta(), (orvmetric::MetaMap{{"group", "Network"}, {"source", "InfinibandCollector"}, {"unit", "bytes"}}));
  EXPECT_EQ(m->Time(), clock.now.wall);
  EXPECT_EQ(Meta(Select(first, "ib_recv_pkts", "device", "mlx5_0").at(0), "unit"), "packets");
  EXPECT_EQ(Meta(Select(first, "ib_total_pkts", "device", "mlx5_0").at(0), "unit"), "packets");

  // The clock moves before the second Read, which makes the divisor of the rates 10 seconds.
  clock.Advance(std::chrono::seconds(10));
  root.Switch(Fixture("ibstat/later"));
  c.Read({}, ch);
  auto second = Drain(ch);
  // The 12 records of the first reading plus four rates for each of the two ports.
  ASSERT_EQ(second.size(), 20u);
  EXPECT_EQ(OneField(second, "ib_recv_bw", "device", "mlx5_0"), F64(1000.0));  // (11000 - 1000) / 10
  EXPECT_EQ(OneField(second, "ib_xmit_bw", "device", "mlx5_0"), F64(0.0));
  EXPECT_EQ(OneField(second, "ib_recv_pkts_bw", "device", "mlx5_0"), F64(5.0));
  EXPECT_EQ(OneField(second, "ib_xmit_pkts_bw", "device", "mlx5_0"), F64(-1.5));  // went down: sent as it is
  EXPECT_EQ(Meta(Select(second, "ib_recv_bw", "device", "mlx5_0").at(0), "unit"), "bytes/sec");
  EXPECT_EQ(Meta(Select(second, "ib_recv_pkts_bw", "device", "mlx5_0").at(0), "unit"), "packets/sec");
  // Received bytes grew to 11000 and sent bytes stayed at 2000. For packets, 10 + 5 * 10 = 60
  // received and 20 - 1.5 * 10 = 5 sent give 65.
  EXPECT_EQ(OneField(second, "ib_total", "device", "mlx5_0"), I64(13000));
  EXPECT_EQ(OneField(second, "ib_total_pkts", "device", "mlx5_0"), I64(65));
}

TEST_F(InfinibandTest, Configuration) {
  FixtureRoot root(Fixture("ibstat/first"));
  struct Case {
    const char* cfg;
    std::vector<std::string> names;  // of the mlx5_0 records, sorted
    bool mlx4;
  } cases[] = {
      {"{}", {"ib_recv", "ib_recv_pkts", "ib_xmit", "ib_xmit_pkts"}, true},
      {R"({"send_abs_values": false, "send_total_values": true})", {"ib_total", "ib_total_pkts"}, true},
      {R"({"exclude_devices": ["mlx4_0"], "send_abs_values": false, "send_derived_values": true})", {}, false},
  };
  // A new collector for each case, because a second successful Init would keep the first
  // configuration. The last case turns on rates alone, and a single reading has none, so it
  // expects no record at all.
  for (const auto& k : cases) {
    InfinibandCollector n;
    ASSERT_FALSE(n.Init(support::Entry(k.cfg))) << k.cfg;
    n.Read({}, ch);
    auto ms = Drain(ch);
    std::vector<std::string> names;
    bool mlx4 = false;
    for (const auto& m : ms) {
      if (Tag(m, "device") == "mlx5_0") names.push_back(m->Name());
      if (Tag(m, "device") == "mlx4_0") mlx4 = true;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, k.names) << k.cfg;
    EXPECT_EQ(mlx4, k.mlx4 && !ms.empty()) << k.cfg;
  }
}

// The steps build on one tree and one collector: each failed Init leaves the collector
// uninitialised, so the next call runs the checks again.
TEST_F(InfinibandTest, InitFailures) {
  TempDir t;
  FixtureRoot root(t.Dir());
  EXPECT_EQ(c.Init(support::Entry("{}")).message(),
            "unable to find any directories with pattern " + t.Dir() + "/sys/class/infiniband/*/ports/*");

  // A lid of 0x0 means the port has no address; it is passed over, and with no other port left
  // Init fails.
  writePort(t, "mlx5_0", "1", "0x0", {"1", "2", "3", "4"});
  EXPECT_EQ(c.Init(support::Entry("{}")).message(), "found no IB devices");

  writePort(t, "mlx5_1", "1", "0x5", {"1", "2", "3", "4"});
  t.Remove("sys/class/infiniband/mlx5_1/ports/1/counters/port_xmit_packets");
  EXPECT_EQ(c.Init(support::Entry("{}")).message(), "unable to access " + t.Dir() +
                                        "/sys/class/infiniband/mlx5_1/ports/1/counters/port_xmit_packets: "
                                        "no such file or directory");
  // With mlx5_1 excluded its missing counter no longer matters, and the error falls back to the
  // one for no usable port.
  EXPECT_EQ(c.Init(support::Entry(R"({"exclude_devices": ["mlx5_1"]})")).message(), "found no IB devices");
  // A number where a boolean is expected is refused as a configuration error.
  EXPECT_TRUE(c.Init(support::Entry(R"({"send_abs_values": 1})")));
  EXPECT_FALSE(c.Initialized());
}

TEST_F(InfinibandTest, SecondInitKeepsTheFirst) {
  FixtureRoot root(Fixture("ibstat/first"));
  ASSERT_FALSE(c.Init(support::Entry(R"({"exclude_devices": ["mlx4_0"]})")));
  EXPECT_FALSE(c.Init(support::Entry("{}")));
  c.Read({}, ch);
  // Four counters of the mlx5_0 port. Had the second, empty configuration taken effect, mlx4_0
  // would add four more.
  EXPECT_EQ(Drain(ch).size(), 4u);
}

TEST_F(InfinibandTest, BadCounterCostsOnlyThatCounter) {
  TempDir t;
  writePort(t, "mlx5_0", "1", "0x1b", {"250", "500", "10", "20"});
  FixtureRoot root(t.Dir());
  LogCapture log;
  // Init must see intact files, since it fails on a counter it cannot access; the damage is done
  // after it.
  ASSERT_FALSE(c.Init(support::Entry(R"({"send_total_values": true})")));
  t.Write("sys/class/infiniband/mlx5_0/ports/1/counters/port_rcv_data", "12x\n");
  t.Remove("sys/class/infiniband/mlx5_0/ports/1/counters/port_rcv_packets");
  c.Read({}, ch);
  auto ms = Drain(ch);
  EXPECT_TRUE(log.ErrorContains("[InfinibandCollector|"));
  EXPECT_TRUE(log.ErrorContains(
      "Read(): Failed to convert Infininiband metrice ib_recv='12x' to int64: parsing \"12x\": invalid syntax"));
  const std::string p = t.Dir() + "/sys/class/infiniband/mlx5_0/ports/1/counters/port_rcv_packets";
  EXPECT_TRUE(log.ErrorContains("Read(): Failed to read from file '" + p + "': open " + p +
                                ": no such file or directory"));
  EXPECT_TRUE(Select(ms, "ib_recv").empty());
  EXPECT_TRUE(Select(ms, "ib_recv_pkts").empty());
  EXPECT_EQ(OneField(ms, "ib_xmit"), I64(2000));
  // A total adds up what could be read: 500 * 4 = 2000 bytes sent, with nothing for the unreadable
  // received bytes.
  EXPECT_EQ(OneField(ms, "ib_total"), I64(2000));
  EXPECT_EQ(OneField(ms, "ib_total_pkts"), I64(20));
}

}  // namespace
