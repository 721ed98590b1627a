// Runs the network, disk and NFS collectors against the real /proc and /sys
// of the machine the tests run on and checks that what they report fits
// the files. A collector whose files or tools this machine lacks is skipped.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>
#include <sstream>

#include "collectors/diskstatMetric.h"
#include "collectors/infinibandMetric.h"
#include "collectors/iostatMetric.h"
#include "collectors/netstatMetric.h"
#include "collectors/nfsMetric.h"
#include "collectors/nfsiostatMetric.h"
#include "support/harness.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvExec/orvExec.h"

using namespace harness;

namespace {

// GoogleTest builds a new fixture object for each test, so the captured log and the queue start
// empty every time. The empty root makes the collectors read the machine's own files.
struct RealNodeNetworkStorage : ::testing::Test {
  LogCapture log;
  orvmetric::MetricChan ch = Queue();
  void SetUp() override { hostfs::SetRoot(""); }
  // Empties the queue after each reading, so records of an earlier reading, or of another
  // collector in the same test, don't mix with the ones returned.
  std::vector<orvmetric::OrvMetricPtr> read(collectors::MetricCollector& c) {
    c.Read({}, ch);
    return Drain(ch);
  }
  // Adds one failure per logged error with its text, and lets the test go on.
  void expectNoErrors() {
    for (const auto& l : log.Errors()) ADD_FAILURE() << l;
  }
};

// Reads to the end of the stream instead of asking for the size, which /proc files report as 0. A
// file that can't be opened gives an empty string.
std::string slurp(const char* path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// True if the path opens for reading, so an unreadable file counts as absent. On Linux this works
// for a directory too.
bool exists(const char* path) { return std::ifstream(path).good(); }

}  // namespace

TEST_F(RealNodeNetworkStorage, Netstat) {
  std::string dev = slurp("/proc/net/dev");
  if (dev.empty()) GTEST_SKIP() << "no /proc/net/dev";
  std::vector<std::string> names;
  std::istringstream in(dev);
  std::string line;
  while (std::getline(in, line)) {
    auto c = line.find(':');
    // The two heading lines of /proc/net/dev have no colon; interface lines have one right after
    // the padded name.
    if (c == std::string::npos) continue;
    names.push_back(std::string(orvcore::TrimSpace(std::string_view(line).substr(0, c))));
  }
  ASSERT_FALSE(names.empty());
  std::string cfg = R"({"send_derived_values": true, "include_devices": [)";
  // Builds the JSON list by hand: lo and eth0 become "lo","eth0", with the comma put before every
  // name but the first.
  for (size_t i = 0; i < names.size(); ++i) cfg += (i ? ",\"" : "\"") + names[i] + "\"";
  collectors::NetstatCollector c;
  ASSERT_FALSE(c.Init(cfg + "]}"));
  auto first = read(c);
  EXPECT_EQ(first.size(), 4 * names.size());
  auto second = read(c);
  // Rates need an earlier reading to compare with, so the first gives four records per interface
  // and the second eight: 8 and then 16 for two interfaces.
  EXPECT_EQ(second.size(), 8 * names.size());
  for (const auto& n : names) {
    // std::get throws if the field holds another type, so these lines check the integer type of
    // the counter as well as its growth.
    auto a = std::get<int64_t>(OneField(first, "net_bytes_in", "stype-id", n));
    auto b = std::get<int64_t>(OneField(second, "net_bytes_in", "stype-id", n));
    EXPECT_GE(b, a) << n;
    EXPECT_GE(std::get<double>(OneField(second, "net_bytes_in_bw", "stype-id", n)), 0.0) << n;
  }
  expectNoErrors();
}

TEST_F(RealNodeNetworkStorage, Ibstat) {
  collectors::InfinibandCollector c;
  if (!exists("/sys/class/infiniband")) {
    // Without adapters the test still checks the error from Init before it skips.
    EXPECT_EQ(c.Init("{}").message(),
              "unable to find any directories with pattern /sys/class/infiniband/*/ports/*");
    GTEST_SKIP() << "no InfiniBand adapters";
  }
  orvcore::Error e = c.Init(R"({"send_total_values": true})");
  if (e.message() == "found no IB devices") GTEST_SKIP() << "no InfiniBand port with an address";
  ASSERT_FALSE(e);
  auto ms = read(c);
  EXPECT_FALSE(Select(ms, "ib_total").empty());
  for (const auto& m : Select(ms, "ib_recv")) EXPECT_GE(std::get<int64_t>(m->GetField("value").first), 0);
  expectNoErrors();
}

TEST_F(RealNodeNetworkStorage, Diskstat) {
  if (!exists("/proc/self/mounts")) GTEST_SKIP() << "no /proc/self/mounts";
  collectors::DiskstatCollector c;
  ASSERT_FALSE(c.Init("{}"));
  auto ms = read(c);
  auto used = std::get<int64_t>(OneField(ms, "part_max_used"));
  EXPECT_GE(used, 0);
  EXPECT_LE(used, 100);
  // Every reported size matches statvfs of one of its mount points.
  std::istringstream in(slurp("/proc/self/mounts"));
  std::string dev, mp, rest;
  std::map<std::string, uint64_t> totals;
  // The two extractions take device and mount point; getline drops the remaining fields, so the
  // next round starts on a new line.
  while (in >> dev >> mp && std::getline(in, rest)) {
    struct statvfs st;
    // Leaves out entries that are not under /dev, loop devices, boot mounts and file systems
    // without a size, so a record for a device seen only in such entries fails the lookup below.
    if (dev.rfind("/dev", 0) != 0 || dev.find("loop") != std::string::npos || mp.find("boot") != std::string::npos ||
        ::statvfs(mp.c_str(), &st) != 0 || st.f_blocks == 0)
      continue;
    // Whole decimal gigabytes, rounded down: 25000000 blocks of 4096 bytes are 102.4 GB and give
    // 102. For a device mounted more than once the last entry stays.
    totals[dev] = st.f_blocks * st.f_frsize / 1000000000ULL;
  }
  EXPECT_EQ(Select(ms, "disk_total").size(), Select(ms, "disk_free").size());
  for (const auto& m : Select(ms, "disk_total")) {
    // Must come before the comparison, since operator[] would insert a 0 for an unknown device.
    ASSERT_TRUE(totals.count(Tag(m, "device"))) << Tag(m, "device");
    EXPECT_EQ(std::get<uint64_t>(m->GetField("value").first), totals[Tag(m, "device")]);
  }
  expectNoErrors();
}

TEST_F(RealNodeNetworkStorage, Iostat) {
  if (!exists("/proc/diskstats")) GTEST_SKIP() << "no /proc/diskstats";
  collectors::IOstatCollector c;
  ASSERT_FALSE(c.Init("{}"));
  // The records of the first reading are thrown away; the checks apply to the second.
  read(c);
  auto ms = read(c);
  for (const auto& m : ms) {
    EXPECT_EQ(Tag(m, "device").find("loop"), std::string::npos);
    // All counters but the requests in flight only grow.
    if (m->Name() != "io_ioops") {
      EXPECT_GE(std::get<int64_t>(m->GetField("value").first), 0) << m->Name();
    }
  }
  expectNoErrors();
}

TEST_F(RealNodeNetworkStorage, Nfsiostat) {
  if (!exists("/proc/self/mountstats")) GTEST_SKIP() << "no /proc/self/mountstats";
  collectors::NfsIOStatCollector c;
  ASSERT_FALSE(c.Init("{}"));
  read(c);
  auto ms = read(c);
  size_t mounts = 0;
  std::istringstream in(slurp("/proc/self/mountstats"));
  std::string line;
  while (std::getline(in, line))
    if (line.find(" with fstype nfs") != std::string::npos) ++mounts;
  // Mounts with the same mount point share a key.
  EXPECT_LE(ms.size(), 8 * mounts);
  if (mounts == 0) {
    EXPECT_TRUE(ms.empty());
  }
  expectNoErrors();
}

TEST_F(RealNodeNetworkStorage, NfsstatCollectors) {
  // Looks for the nfsstat program itself, since having the /proc files is not enough here.
  if (orvexec::LookPath("nfsstat").err) GTEST_SKIP() << "no nfsstat on this machine";
  collectors::Nfs3Collector v3;
  collectors::Nfs4Collector v4;
  ASSERT_FALSE(v3.Init("{}"));
  ASSERT_FALSE(v4.Init("{}"));
  // rfind with position 0 is a prefix test. A reading without records passes, as on a machine with
  // no NFS activity.
  for (const auto& m : read(v3)) EXPECT_EQ(m->Name().rfind("nfs3_", 0), 0u);
  for (const auto& m : read(v4)) EXPECT_EQ(m->Name().rfind("nfs4_", 0), 0u);
  expectNoErrors();
}
