/*
 * Checks the topology module against CPU trees other than the running node's. The fixture
 * redirects hostfs to a generated or stored tree and rebuilds the topology, the tests then compare
 * the module's lists, per-thread entries, totals and logged errors, and teardown restores the real
 * root. The topology is state shared by the whole process, so a test has to load its tree before
 * it queries anything.
 */
#include "pkg/orvTopology/orvTopology.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvLogger/orvLogger.h"
#include "support/harness.h"
#include "support/sysfsTopology.h"

using namespace orvtopology;

namespace {

// Points the topology at a tree for one test and back at the real node
// afterwards; log entries are captured.
class TopologyTest : public ::testing::Test {
 protected:
  // The root has to change before Reload, which rebuilds the topology from whatever root is set at
  // that moment.
  void load(const std::string& root) {
    hostfs::SetRoot(root);
    Reload();
  }
  // 2 sockets x 2 cores x 2 threads, cpu0 to cpu7; cpu6 has two NUMA node
  // links and cpu7 none.
  void loadTwoSockets() {
    testsupport::WriteCpuTopology(
        dir.path(), {.sockets = 2, .coresPerSocket = 2, .threadsPerCore = 2, .numaNodesOf = {{6, {0, 1}}, {7, {}}}});
    load(dir.path());
  }
  // Runs before the members are destroyed, so the root no longer points into the temporary
  // directory when that goes away. The log is stopped last, after the reload of the real node.
  void TearDown() override {
    hostfs::SetRoot("");
    Reload();
    log.Stop();
  }
  size_t errorsContaining(const std::string& part) { return log.CountError(part); }
  harness::TempDir dir;
  harness::LogCapture log;
};

}  // namespace

TEST_F(TopologyTest, TwoSocketsTwoThreadsPerCore) {
  loadTwoSockets();
  const std::vector<int64_t> all{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(HwthreadList(), all);
  EXPECT_EQ(CpuList(), all);
  EXPECT_EQ(SocketList(), (std::vector<int64_t>{0, 1}));
  // Core ids repeat in each socket, so four physical cores give only two distinct ids.
  EXPECT_EQ(CoreList(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(SMTList(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(DieList(), (std::vector<int64_t>{0, 1}));
  // cpu7 has no node link, cpu6 two: both count as -1.
  EXPECT_EQ(NumaDomainList(), (std::vector<int64_t>{-1, 0, 1}));
  // The final 3 counts the distinct NUMA values -1, 0 and 1, so the placeholder is included.
  EXPECT_EQ(CpuInfo(), (CpuInformation{8, 2, 2, 2, 2, 3}));

  std::vector<HwthreadEntry> data = CpuData();
  ASSERT_EQ(data.size(), 8u);
  // Siblings are four apart: cpu0 and cpu4 share a core. The second number is the thread's
  // position in that list, so cpu7 in {3, 7} has 1.
  EXPECT_EQ(data[0], (HwthreadEntry{0, 0, {0, 4}, 0, 0, 0, 0}));
  EXPECT_EQ(data[3], (HwthreadEntry{3, 0, {3, 7}, 1, 1, 1, 1}));
  EXPECT_EQ(data[7], (HwthreadEntry{7, 1, {3, 7}, 1, 1, 1, -1}));
  EXPECT_EQ(data[6].NumaDomain, -1);

  EXPECT_EQ(GetHwthreadSocket(2), 1);
  EXPECT_EQ(GetHwthreadCore(5), 1);
  EXPECT_EQ(GetHwthreadDie(4), 0);
  EXPECT_EQ(GetHwthreadNumaDomain(4), 0);
  // 8 is the first id past the end.
  for (int64_t bad : {8, -1, 1000}) {
    EXPECT_EQ(GetHwthreadSocket(bad), -1);
    EXPECT_EQ(GetHwthreadCore(bad), -1);
    EXPECT_EQ(GetHwthreadDie(bad), -1);
    EXPECT_EQ(GetHwthreadNumaDomain(bad), -1);
  }

  EXPECT_EQ(errorsContaining("[init:getNumaDomain Number of NUMA domains != 1:  2]"), 1u);
  EXPECT_EQ(errorsContaining("[init:getNumaDomain Number of NUMA domains != 1:  0]"), 1u);
  // Exactly two entries also shows that the lookups of unknown ids above logged nothing.
  EXPECT_EQ(log.Errors().size(), 2u);
}

TEST_F(TopologyTest, CopiesAreTheCallersOwn) {
  loadTwoSockets();
  std::vector<HwthreadEntry> data = CpuData();
  data[0].CoreCPUsList.clear();
  data[0].Socket = 7;
  std::vector<int64_t> sockets = SocketList();
  sockets.push_back(9);
  EXPECT_EQ(CpuData()[0].CoreCPUsList, (std::vector<int64_t>{0, 4}));
  EXPECT_EQ(GetHwthreadSocket(0), 0);
  EXPECT_EQ(SocketList().size(), 2u);
}

TEST_F(TopologyTest, KernelWithoutDieIdAndOddLists) {
  load(harness::Fixture("orvTopology/nodie"));
  EXPECT_EQ(HwthreadList(), (std::vector<int64_t>{0, 1, 5, 6}));
  std::vector<HwthreadEntry> data = CpuData();
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0], (HwthreadEntry{0, 0, {0, 1}, 0, 0, 0, 0}));
  EXPECT_EQ(data[1], (HwthreadEntry{1, 1, {0, 1}, 0, 0, 0, 0}));
  EXPECT_EQ(data[2], (HwthreadEntry{5, 0, {5}, 1, 0, 0, 0}));
  // Unreadable core_cpus_list: empty list, no SMT position.
  EXPECT_EQ(data[3], (HwthreadEntry{6, -1, {}, 2, 0, 0, 0}));
  EXPECT_EQ(DieList(), SocketList());
  EXPECT_EQ(SMTList(), (std::vector<int64_t>{-1, 0, 1}));
  EXPECT_EQ(CpuInfo(), (CpuInformation{4, 3, 1, 1, 3, 1}));

  // Every thread logs one "Reading" pair for its die_id, cpu6 one more for its list.
  EXPECT_EQ(errorsContaining("[fileToInt Reading "), 4u);
  EXPECT_EQ(errorsContaining("/cpu5/topology/die_id : open "), 1u);
  EXPECT_EQ(errorsContaining("die_id: no such file or directory"), 8u);  // entry + plain line
  EXPECT_EQ(errorsContaining("[fileToList Reading "), 1u);
  // Four die_id failures plus one list failure make five.
  EXPECT_EQ(errorsContaining("[orvTopology|"), 5u);
}

TEST_F(TopologyTest, NoCpuDirectoryGivesEmptyTopology) {
  load(harness::Fixture("orvTopology/does-not-exist"));
  EXPECT_TRUE(HwthreadList().empty());
  EXPECT_TRUE(CpuData().empty());
  // A missing tree leaves every total at its default value, and lookups answer -1.
  EXPECT_EQ(CpuInfo(), (CpuInformation{}));
  EXPECT_EQ(GetHwthreadCore(0), -1);
}
