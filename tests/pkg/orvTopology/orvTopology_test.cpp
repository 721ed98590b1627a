#include "pkg/orvTopology/orvTopology.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvLogger/orvLogger.h"
#include "support/harness.h"

using namespace orvtopology;

namespace {

// Points the topology at a fixture tree for one test and back at the real
// node afterwards; log entries are captured.
class TopologyTest : public ::testing::Test {
 protected:
  void load(const std::string& tree) {
    hostfs::SetRoot(std::string(ORV_FIXTURES) + "/orvTopology/" + tree);
    Reload();
  }
  void TearDown() override {
    hostfs::SetRoot("");
    Reload();
    log.Stop();
  }
  size_t errorsContaining(const std::string& part) { return log.CountError(part); }
  harness::LogCapture log;
};

}  // namespace

TEST_F(TopologyTest, TwoSocketsTwoThreadsPerCore) {
  load("twosocket");
  std::vector<int64_t> all;
  for (int i = 0; i < 32; ++i) all.push_back(i);
  EXPECT_EQ(HwthreadList(), all);
  EXPECT_EQ(CpuList(), all);
  EXPECT_EQ(SocketList(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(CoreList(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(SMTList(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(DieList(), (std::vector<int64_t>{0, 1}));
  // cpu31 has no node link, cpu30 two: both count as -1.
  EXPECT_EQ(NumaDomainList(), (std::vector<int64_t>{-1, 0, 1}));
  EXPECT_EQ(CpuInfo(), (CpuInformation{32, 2, 2, 2, 8, 3}));

  std::vector<HwthreadEntry> data = CpuData();
  ASSERT_EQ(data.size(), 32u);
  EXPECT_EQ(data[0], (HwthreadEntry{0, 0, {0, 16}, 0, 0, 0, 0}));
  EXPECT_EQ(data[9], (HwthreadEntry{9, 0, {9, 25}, 1, 1, 1, 1}));
  EXPECT_EQ(data[25], (HwthreadEntry{25, 1, {9, 25}, 1, 1, 1, 1}));
  EXPECT_EQ(data[30].NumaDomain, -1);
  EXPECT_EQ(data[31].NumaDomain, -1);

  EXPECT_EQ(GetHwthreadSocket(12), 1);
  EXPECT_EQ(GetHwthreadCore(12), 4);
  EXPECT_EQ(GetHwthreadDie(20), 0);
  EXPECT_EQ(GetHwthreadNumaDomain(20), 0);
  for (int64_t bad : {32, -1, 1000}) {
    EXPECT_EQ(GetHwthreadSocket(bad), -1);
    EXPECT_EQ(GetHwthreadCore(bad), -1);
    EXPECT_EQ(GetHwthreadDie(bad), -1);
    EXPECT_EQ(GetHwthreadNumaDomain(bad), -1);
  }

  EXPECT_EQ(errorsContaining("[init:getNumaDomain Number of NUMA domains != 1:  2]"), 1u);
  EXPECT_EQ(errorsContaining("[init:getNumaDomain Number of NUMA domains != 1:  0]"), 1u);
  EXPECT_EQ(log.Errors().size(), 2u);
}

TEST_F(TopologyTest, CopiesAreTheCallersOwn) {
  load("twosocket");
  std::vector<HwthreadEntry> data = CpuData();
  data[0].CoreCPUsList.clear();
  data[0].Socket = 7;
  std::vector<int64_t> sockets = SocketList();
  sockets.push_back(9);
  EXPECT_EQ(CpuData()[0].CoreCPUsList, (std::vector<int64_t>{0, 16}));
  EXPECT_EQ(GetHwthreadSocket(0), 0);
  EXPECT_EQ(SocketList().size(), 2u);
}

TEST_F(TopologyTest, KernelWithoutDieIdAndOddLists) {
  load("nodie");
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
  EXPECT_EQ(errorsContaining("[orvTopology|"), 5u);
}

TEST_F(TopologyTest, NoCpuDirectoryGivesEmptyTopology) {
  load("does-not-exist");
  EXPECT_TRUE(HwthreadList().empty());
  EXPECT_TRUE(CpuData().empty());
  EXPECT_EQ(CpuInfo(), (CpuInformation{}));
  EXPECT_EQ(GetHwthreadCore(0), -1);
}
