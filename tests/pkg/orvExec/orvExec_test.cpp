#include "pkg/orvExec/orvExec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fakeCommand.h"
#include "support/testProcess.h"
#include "pkg/orvCore/posix.h"

using orvexec::Options;
using orvexec::Result;

namespace {

TEST(OrvExecLookPath, FindsFirstExecutableOnPathAndSkipsOthers) {
  testsupport::TempDir a, b;
  testsupport::WriteFile(a.file("tool"), "not executable");  // regular file without x bit
  std::filesystem::create_directories(a.path() + "/dir");    // a directory of the same name
  std::string want = testsupport::WriteTool(b.path(), "tool", "exit 0\n");
  std::string pathVar = a.path() + ":" + b.path();
  testsupport::PathGuard g(pathVar, true);

  auto [p, err] = orvexec::LookPath("tool");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(p, want);
  auto [p2, err2] = orvexec::LookPath("dir");
  EXPECT_TRUE(err2);

  auto [none, nerr] = orvexec::LookPath("no-such-tool");
  ASSERT_TRUE(nerr);
  EXPECT_EQ(nerr.message(), "exec: \"no-such-tool\": executable file not found in $PATH");
  EXPECT_TRUE(none.empty());

  // A name with a slash is not looked up.
  auto [direct, derr] = orvexec::LookPath(want);
  EXPECT_FALSE(derr);
  EXPECT_EQ(direct, want);
  EXPECT_TRUE(orvexec::LookPath(a.path() + "/tool").second);
}

TEST(OrvExecRun, ArgumentsReachTheProgramVerbatimWithoutShell) {
  testsupport::TempDir d;
  testsupport::WriteTool(d.path(), "args",
                         "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\necho oops >&2\nexit 3\n");
  testsupport::PathGuard g(d.path());
  Result r;
  auto err = orvexec::Run("args", {"a b", "$HOME", "x;rm -rf /", "*", ""}, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exit status 3");
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, "<a b>\n<$HOME>\n<x;rm -rf />\n<*>\n<>\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(OrvExecRun, StartFailuresAreReportedAsNotStarted) {
  testsupport::TempDir d;
  std::string bad = d.file("garbage");
  testsupport::WriteFile(bad,
                         "\x7f"
                         "ELFnot really",
                         0755);
  Result r;
  auto err = orvexec::Run(bad, {}, r);
  ASSERT_TRUE(err);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(err.message().rfind("fork/exec " + bad + ": ", 0), 0u) << err.message();

  err = orvexec::Run("definitely-not-installed-tool", {}, r);
  ASSERT_TRUE(err);
  EXPECT_FALSE(r.started);
  EXPECT_NE(err.message().find("executable file not found"), std::string::npos);
}

// A child that fills one pipe while we would be blocked on the other, and a
// child that must have its input read while it writes: both need poll.
TEST(OrvExecRun, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
  Result r;
  auto err =
      orvexec::Run("/bin/sh", {"-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; echo end >&2"}, r);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.out.size(), 2000000u);
  EXPECT_EQ(r.err.size(), 3000004u);

  Options o;
  o.stdinData.assign(4 * 1024 * 1024, 'x');
  o.stdinData += "tail";
  err = orvexec::Run("cat", {}, r, o);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.out, o.stdinData);
}

TEST(OrvExecRun, InputToAChildThatDoesNotReadIsDroppedSafely) {
  Options o;
  o.stdinData.assign(1024 * 1024, 'x');
  Result r;
  auto err = orvexec::Run("true", {}, r, o);  // SIGPIPE in the daemon would end this test binary
  EXPECT_FALSE(err) << err.message();
  // Without input the child reads end of file at once.
  err = orvexec::Run("cat", {}, r);
  EXPECT_FALSE(err);
  EXPECT_EQ(r.out, "");
}

TEST(OrvExecRun, TimeoutKillsTheWholeProcessGroupAndReapsTheChild) {
  Options o;
  o.timeout = std::chrono::milliseconds(200);
  Result r;
  // The background sleep keeps the output pipe open after sh itself is gone:
  // only killing the group ends the read.
  auto t0 = std::chrono::steady_clock::now();
  auto err = orvexec::Run("/bin/sh", {"-c", "echo $$; sleep 30 & exec sleep 30"}, r, o);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "signal: killed");
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(20));
  pid_t pid = static_cast<pid_t>(std::stol(r.out));
  // A zombie would still accept signal 0.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(OrvExecRun, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  // Deliberately without O_CLOEXEC, on a number the shell's own directory
  // scan does not use.
  orvposix::Fd base(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  orvposix::Fd leaky(::fcntl(base.get(), F_DUPFD, 57));
  base.reset();
  ASSERT_GE(leaky.get(), 57);
  Result r;
  auto err = orvexec::Run("/bin/sh", {"-c", "for f in /proc/$$/fd/*; do echo ${f##*/}; done"}, r);
  const int leakyNumber = leaky.get();
  leaky.reset();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.out.find("\n" + std::to_string(leakyNumber) + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("0\n1\n2\n", 0), 0u) << r.out;

  // The daemon blocks SIGTERM to take it from a queue; the child must not
  // inherit that, or a site tool could not be stopped.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  err = orvexec::Run("/bin/sh", {"-c", "kill -TERM $$; exit 3"}, r);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "signal: terminated");
  EXPECT_EQ(r.termSignal, SIGTERM);
}

TEST(OrvExecRun, LinesAreHandedOverAsTheyArrive) {
  Options o;
  std::vector<std::string> lines;
  o.onStdoutLine = [&](std::string_view l) { lines.emplace_back(l); };
  Result r;
  auto err = orvexec::Run("printf", {"a|1\n\nb|2\nlast"}, r, o);
  ASSERT_FALSE(err);
  EXPECT_EQ(lines, (std::vector<std::string>{"a|1", "", "b|2", "last"}));
  EXPECT_EQ(r.out, "");
}

TEST(OrvExecCommandLine, JoinsWithBlanks) {
  EXPECT_EQ(orvexec::CommandLine("/usr/bin/ipmitool", {"sensor"}), "/usr/bin/ipmitool sensor");
  EXPECT_EQ(orvexec::CommandLine("ps", {}), "ps");
}

}  // namespace
