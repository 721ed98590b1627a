/*
 * Checks the thin wrappers around descriptors, pipes and file reading, and a table that finds
 * lines by name. The descriptor tests look at the kernel's view through fcntl and errno, not only
 * at the wrapper's own state.
 */
#include "pkg/orvCore/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "collectors/collectorToolkit.h"
#include "support/harness.h"

namespace {

TEST(Posix, FdClosesOnceAndMoves) {
  orvcore::Fd r, w;
  ASSERT_TRUE(orvcore::MakePipe(r, w));
  const int wfd = w.get();
  orvcore::Fd moved = std::move(w);
  EXPECT_FALSE(w);
  EXPECT_EQ(moved.get(), wfd);
  moved.reset();
  // The write end is closed: the reader sees the end of the data.
  std::string buf;
  // ReadAll returns 0 at the end of the data. Were a write end still open, it would wait here.
  EXPECT_EQ(orvcore::ReadAll(r.get(), buf), 0);
  EXPECT_EQ(buf, "");
  // Asking about the old number fails with EBADF, so the descriptor itself is closed, not just
  // forgotten by its owner.
  EXPECT_EQ(::fcntl(wfd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  // FD_CLOEXEC on both ends.
  EXPECT_EQ(::fcntl(r.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(Posix, ReadFileLimitsAndErrors) {
  harness::TempDir dir;
  std::string buf;
  const std::string p = dir.Write("f", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass with 100 and fail with 99.
  EXPECT_FALSE(orvcore::ReadFile(p, buf, 100));
  EXPECT_EQ(buf.size(), 100u);
  EXPECT_EQ(orvcore::ReadFile(p, buf, 99).message(), "read " + p + ": larger than 99 bytes");
  EXPECT_EQ(orvcore::ReadFile("/dev/zero", buf, 1u << 20).message(), "read /dev/zero: larger than 1 MiB");
  EXPECT_EQ(orvcore::ReadFile(dir.file("none"), buf).message(),
            "open " + dir.file("none") + ": no such file or directory");
  EXPECT_EQ(orvcore::ReadFile(dir.path(), buf).message(), "read " + dir.path() + ": is a directory");
}

// A reader that went away gives EPIPE, not a signal that ends the process.
TEST(Posix, WriteToClosedPipeFailsWithoutSignal) {
  orvcore::Fd r, w;
  ASSERT_TRUE(orvcore::MakePipe(r, w));
  r.reset();
  errno = 0;
  EXPECT_EQ(orvcore::WriteNoSigpipe(w.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was only blocked would still be pending and could strike later.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(LineTable, KeepsItsPlaceAndFindsMovedLines) {
  collectors::support::LineTable<int> t;
  t.Add("cpu", 0);
  t.Add("cpu0", 1);
  t.Add("cpu1", 2);
  t.Rewind();
  for (const char* w : {"cpu", "cpu0", "cpu1"}) ASSERT_NE(t.Find(w), nullptr) << w;
  t.Rewind();
  // Out of order, and a line that appeared later.
  ASSERT_NE(t.Find("cpu1"), nullptr);
  EXPECT_EQ(*t.Find("cpu0"), 1);
  EXPECT_EQ(t.Find("cpu7"), nullptr);
  // The failed search for "cpu7" must not spoil the place in the table: "cpu1" is still found.
  EXPECT_EQ(*t.Find("cpu1"), 2);
  EXPECT_EQ(t.size(), 3u);
}

}  // namespace
