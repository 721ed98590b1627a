#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkg/hostfs/hostfs.h"
#include "support/testProcess.h"

namespace {

struct RootGuard {
  std::string old = hostfs::Root();
  ~RootGuard() { hostfs::SetRoot(old); }
};

TEST(HostfsKeptFile, AKernelFileIsKeptAndShowsTheCurrentState) {
  RootGuard g;
  hostfs::SetRoot("");
  char was[32] = {};
  ASSERT_EQ(pthread_getname_np(pthread_self(), was, sizeof was), 0);
  hostfs::KeptFile f;
  std::string buf;
  ASSERT_TRUE(f.Read("/proc/thread-self/comm", buf));
  EXPECT_EQ(buf, std::string(was) + "\n");
  ASSERT_TRUE(f.Kept());
  const int fd = f.Descriptor();
  ASSERT_EQ(pthread_setname_np(pthread_self(), "orvkept"), 0);
  ASSERT_TRUE(f.Read("/proc/thread-self/comm", buf));
  pthread_setname_np(pthread_self(), was);
  EXPECT_EQ(buf, "orvkept\n");
  EXPECT_EQ(f.Descriptor(), fd);
  // Another file is another descriptor.
  ASSERT_TRUE(f.Read("/proc/self/stat", buf));
  EXPECT_NE(buf.find(std::to_string(::getpid()) + " ("), std::string::npos);
  f.Close();
  EXPECT_FALSE(f.Kept());
}

TEST(HostfsKeptFile, AnOrdinaryFileIsOpenedForEveryReading) {
  testsupport::TempDir d;
  d.Write("proc/stat", "first\n");
  RootGuard g;
  hostfs::SetRoot(d.Dir());
  hostfs::KeptFile f;
  std::string buf;
  ASSERT_TRUE(f.Read("/proc/stat", buf));
  EXPECT_EQ(buf, "first\n");
  EXPECT_FALSE(f.Kept());
  // Replaced, not rewritten: a kept descriptor would still show the old file.
  d.Write("proc/stat.new", "second\n");
  ASSERT_EQ(std::rename(d.file("proc/stat.new").c_str(), d.file("proc/stat").c_str()), 0);
  ASSERT_TRUE(f.Read("/proc/stat", buf));
  EXPECT_EQ(buf, "second\n");
  ASSERT_EQ(std::remove(d.file("proc/stat").c_str()), 0);
  errno = 0;
  EXPECT_FALSE(f.Read("/proc/stat", buf));
  EXPECT_EQ(errno, ENOENT);
}

TEST(HostfsKeptFile, ANewRootIsHonoured) {
  RootGuard g;
  hostfs::SetRoot("");
  hostfs::KeptFile f;
  std::string buf;
  ASSERT_TRUE(f.Read("/proc/self/stat", buf));
  ASSERT_TRUE(f.Kept());
  testsupport::TempDir d;
  d.Write("proc/self/stat", "fixture\n");
  hostfs::SetRoot(d.Dir());
  ASSERT_TRUE(f.Read("/proc/self/stat", buf));
  EXPECT_EQ(buf, "fixture\n");
  EXPECT_FALSE(f.Kept());
}

}  // namespace
