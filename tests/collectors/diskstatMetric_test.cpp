/*
 * Checks which mount points the collector asks about and which sizes it derives from the answers.
 * Most tests replace the file system query by a stub that notes each mount point and answers from
 * a map, so the figures do not depend on the machine. The mount table comes from a fixture root,
 * or from the kernel when the root is empty. The last test compares the collector with a separate
 * reading of the kernel's table, before and after a mount made in a child process.
 */
#include "collectors/diskstatMetric.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/harness.h"
#include "support/configEntry.h"

using namespace harness;
using collectors::DiskFsStats;
using collectors::DiskstatCollector;

namespace {

// Tests fill fs with the answers they want before Read and look at asked afterwards. The stub
// refers to this object, so both members belong to one test and start empty.
struct DiskstatTest : ::testing::Test {
  DiskstatCollector c;
  orvmetric::MetricChan ch = Queue();
  std::vector<std::string> asked;
  std::map<std::string, DiskFsStats> fs;

  void SetUp() override {
    c.SetStatFs([this](const std::string& mp, DiskFsStats& out) {
      // The question is noted before the lookup, so a mount point without an entry in fs still
      // shows up in asked although its query fails.
      asked.push_back(mp);
      auto it = fs.find(mp);
      if (it == fs.end()) return false;
      out = it->second;
      return true;
    });
  }
};

TEST_F(DiskstatTest, SizesInWholeGigabytesAndFullestUse) {
  FixtureRoot root(Fixture("diskstat"));
  fs["/"] = {500000000, 125000000, 4096};     // 2048 GB, 512 free: 75 %
  fs["/data set"] = {100000, 10, 4096};       // 0.4 GB: counts as 0 GB, not towards the use
  fs["/scratch"] = {0, 0, 4096};              // no blocks: left out
  ASSERT_FALSE(c.Init(support::Entry("{}")));
  EXPECT_EQ(c.Name(), "DiskstatCollector");
  c.Read({}, ch);
  auto ms = Drain(ch);

  // Loop devices and boot file systems are not asked about; the escaped blank is decoded.
  EXPECT_EQ(asked, (std::vector<std::string>{"/", "/data set", "/scratch"}));
  // Two devices with a total and a free record each, plus one part_max_used. For "/", 500000000
  // blocks of 4096 bytes are 2048 GB and 125000000 are 512 GB, so 1536 of 2048 are used. "/data
  // set" is almost full, and would raise the 75 if it counted.
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(OneField(ms, "disk_total", "device", "/dev/vda1"), U64(2048));
  EXPECT_EQ(OneField(ms, "disk_free", "device", "/dev/vda1"), U64(512));
  EXPECT_EQ(OneField(ms, "disk_total", "device", "/dev/sdb1"), U64(0));
  EXPECT_EQ(OneField(ms, "part_max_used"), I64(75));
  auto t = Select(ms, "disk_total", "device", "/dev/vda1").at(0);
  EXPECT_EQ(t->Tags(), (orvmetric::TagMap{{"type", "node"}, {"device", "/dev/vda1"}}));
  EXPECT_EQ(t->Meta(), (orvmetric::MetaMap{{"group", "Disk"}, {"source", "DiskstatCollector"}, {"unit", "GBytes"}}));
  auto p = Select(ms, "part_max_used").at(0);
  EXPECT_EQ(p->Tags(), (orvmetric::TagMap{{"type", "node"}}));
  EXPECT_EQ(Meta(p, "unit"), "percent");
  EXPECT_FALSE(orvcore::IsZero(p->Time()));
}

TEST_F(DiskstatTest, OnlyLoopAndBootGiveZeroUse) {
  TempDir t;
  // The first line is left out because of its device name, the second because of its mount point.
  t.Write("proc/self/mounts", "/dev/loop3 /mnt/img ext4 ro 0 0\n/dev/sda1 /boot ext4 rw 0 0\n");
  FixtureRoot root(t.Dir());
  ASSERT_FALSE(c.Init(support::Entry("{}")));
  c.Read({}, ch);
  auto ms = Drain(ch);
  EXPECT_TRUE(asked.empty());
  // The use record is sent even when no file system was looked at, with 0 as its value.
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(OneField(ms, "part_max_used"), I64(0));
}

TEST_F(DiskstatTest, ExcludedMetricsAreNotSent) {
  FixtureRoot root(Fixture("diskstat"));
  fs["/"] = {500000000, 125000000, 4096};
  ASSERT_FALSE(c.Init(support::Entry(R"({"exclude_metrics": ["disk_free", "part_max_used"]})")));
  c.Read({}, ch);
  auto ms = Drain(ch);
  // Only "/" has an entry in fs, so the other mount points add nothing and disk_total is what
  // remains of its records.
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0]->Name(), "disk_total");
}

TEST_F(DiskstatTest, StatisticsAreTakenBelowTheRoot) {
  // The fixture holds "/" and "/data set" but no "/scratch".
  FixtureRoot root(Fixture("diskstat"));
  // This collector gets no stub, so it queries the fixture's directories themselves. Their sizes
  // are those of the disk that holds the fixture, so only the presence of records is checked.
  DiskstatCollector real;
  ASSERT_FALSE(real.Init(support::Entry("{}")));
  real.Read({}, ch);
  auto ms = Drain(ch);
  EXPECT_EQ(Select(ms, "disk_total", "device", "/dev/vda1").size(), 1u);
  EXPECT_EQ(Select(ms, "disk_free", "device", "/dev/sdb1").size(), 1u);
  EXPECT_TRUE(Select(ms, "disk_total", "device", "/dev/mapper/vg0-scratch").empty());
  EXPECT_EQ(Select(ms, "part_max_used").size(), 1u);
}

TEST_F(DiskstatTest, Failures) {
  TempDir t;
  FixtureRoot root(t.Dir());
  LogCapture log;
  orvcore::Error e = c.Init(support::Entry("{}"));
  EXPECT_EQ(e.message(), "open " + t.Dir() + "/proc/self/mounts: no such file or directory");
  EXPECT_TRUE(log.ErrorContains("[DiskstatCollector|"));
  EXPECT_TRUE(log.ErrorContains(e.message()));
  EXPECT_TRUE(c.Init(support::Entry(R"({"exclude_metrics": [1]})")));

  t.Write("proc/self/mounts", "/dev/vda1 / ext4 rw 0 0\n");
  // The same collector can be initialised after failed attempts, once the table exists.
  ASSERT_FALSE(c.Init(support::Entry("{}")));
  t.Remove("proc/self/mounts");
  log.Clear();
  c.Read({}, ch);
  EXPECT_TRUE(Drain(ch).empty());
  // Read reports the missing table in the same words as Init did, so the message kept from above
  // serves again.
  EXPECT_TRUE(log.ErrorContains(e.message()));
}

TEST_F(DiskstatTest, AChangedFixtureTableIsReadAgain) {
  TempDir t;
  t.Write("proc/self/mounts", "/dev/vda1 / ext4 rw 0 0\n");
  FixtureRoot root(t.Dir());
  ASSERT_FALSE(c.Init(support::Entry("{}")));
  c.Read({}, ch);
  t.Write("proc/self/mounts", "/dev/vda1 / ext4 rw 0 0\n/dev/vdb1 /data ext4 rw 0 0\n");
  c.Read({}, ch);
  // The first "/" is from the first reading, the other two from the second. fs is empty, so each
  // query fails, but the questions are what counts here.
  EXPECT_EQ(asked, (std::vector<std::string>{"/", "/", "/data"}));
}

// What a fresh reading of the kernel's table gives: the mount points asked about.
std::vector<std::string> expectedMountPoints() {
  std::ifstream f("/proc/self/mounts");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ws(line);
    std::string dev, mp;
    ws >> dev >> mp;
    // The tests apply to the still escaped text: the device must begin with /dev and not contain
    // loop, and the mount point must not contain boot.
    if (dev.rfind("/dev", 0) != 0 || dev.find("loop") != std::string::npos || mp.find("boot") != std::string::npos)
      continue;
    // The table writes a blank in a path as the four characters \040, which kept the path in one
    // word above. Each is replaced by one blank, so "/data\040set" becomes "/data set".
    for (size_t i; (i = mp.find("\\040")) != std::string::npos;) mp.replace(i, 4, 1, ' ');
    out.push_back(mp);
  }
  return out;
}

TEST_F(DiskstatTest, TheKernelTableIsKeptUntilItChanges) {
  FixtureRoot root("");
  ASSERT_FALSE(c.Init(support::Entry("{}")));
  c.Read({}, ch);
  EXPECT_EQ(asked, expectedMountPoints());
  asked.clear();
  c.Read({}, ch);
  EXPECT_EQ(asked, expectedMountPoints());

  // A mount made after the first reading is seen by the next one. Needs a
  // mount namespace of its own (a child, so that the test's stays as it is)
  // and a block-device file system to bind from.
  std::string dir = "/tmp/orv-diskstat-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so dir holds the real path from here on.
  if (!::mkdtemp(dir.data())) GTEST_SKIP() << "no temporary directory";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Making every mount private keeps the bind mount below from spreading to the parent's
    // namespace. The child leaves through _exit so that it does not run on into the test
    // framework; 77 stands for a missing precondition, and other nonzero codes tell which step
    // failed.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    DiskstatCollector d;
    std::vector<std::string> seen;
    d.SetStatFs([&](const std::string& mp, DiskFsStats&) {
      seen.push_back(mp);
      return false;
    });
    auto q = Queue();
    if (d.Init(support::Entry("{}"))) _exit(2);
    d.Read({}, q);
    if (seen != expectedMountPoints()) _exit(3);
    // Binding the directory onto itself adds a line to the table without needing another device.
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
    std::vector<std::string> now = expectedMountPoints();
    // If the new mount is filtered out, the expected list does not contain it, and the next
    // reading could not show whether the change was seen.
    if (std::find(now.begin(), now.end(), dir) == now.end()) _exit(77);  // /tmp is no block device here
    seen.clear();
    d.Read({}, q);
    if (seen != now) _exit(4);
    seen.clear();
    ::umount(dir.c_str());
    // Removing a mount has to be noticed as well, so the list is compared again after the unmount.
    d.Read({}, q);
    _exit(seen == expectedMountPoints() ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::rmdir(dir.c_str());
  // A child ended by a signal has no exit status, so this must hold before the code is looked at.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a mount of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
