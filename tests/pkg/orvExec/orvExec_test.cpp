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
  EXPECT_TRUE(orvexec::LookPath(a.path() + "/tool").err);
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
  // Standard error is kept as its start and its end only.
  EXPECT_EQ(r.errBytes, 3000004u);
  EXPECT_LT(r.err.size(), 2 * orvexec::kStderrKeep + 64);
  EXPECT_EQ(r.err.substr(r.err.size() - 4), "end\n");
  EXPECT_NE(r.err.find("bytes left out]"), std::string::npos);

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

// A hung tool may close its output and still not exit: the limit covers
// the wait for its exit too, and the killed child is reaped.
TEST(OrvExecRun, TimeoutCoversAChildThatClosedItsOutputButDoesNotExit) {
  Options o;
  o.timeout = std::chrono::milliseconds(200);
  Result r;
  auto err = orvexec::Run("/bin/sh", {"-c", "echo $$; exec >&- 2>&- sleep 30"}, r, o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "signal: killed");
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_EQ(r.stillRunning, nullptr);
  pid_t pid = static_cast<pid_t>(std::stol(r.out));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(OrvExecRun, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  // Deliberately without O_CLOEXEC, on a number the shell's own directory
  // scan does not use.
  orvcore::Fd base(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  orvcore::Fd leaky(::fcntl(base.get(), F_DUPFD, 57));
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

// A tool is outside input: neither endless output nor an endless line may
// cost more than the bounds.
TEST(OrvExecRun, OutputBeyondTheBoundKillsTheRunAndLongLinesAreCounted) {
  struct Case {
    const char* name;
    const char* script;
    bool lines;
    const char* wantErr;  // nullptr: success
    std::vector<std::string> wantLines;
    size_t wantLong;
  };
  const std::vector<Case> cases = {
      {"endless stdout", "yes", false, "output exceeds 1048576 bytes: killed", {}, 0},
      {"endless stderr", "yes >&2", false, "output exceeds 1048576 bytes: killed", {}, 0},
      {"endless stream of lines", "yes", true, "output exceeds 1048576 bytes: killed", {}, 0},
      {"overlong lines skipped to their end",
       "echo a; head -c 5000 /dev/zero | tr '\\0' x; echo; echo b; head -c 5000 /dev/zero | tr '\\0' y",
       true, nullptr, {"a", "b"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.maxOutputBytes = 1 << 20;
    o.maxLineBytes = 4096;
    std::vector<std::string> got;
    size_t longest = 0;
    if (c.lines)
      o.onStdoutLine = [&](std::string_view l) {
        longest = std::max(longest, l.size());
        if (l != "y") got.emplace_back(l);
      };
    Result r;
    auto err = orvexec::Run("/bin/sh", {"-c", c.script}, r, o);
    if (c.wantErr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.wantErr);
      EXPECT_TRUE(r.outputTooLarge);
      EXPECT_LE(r.out.size(), o.maxOutputBytes);
      EXPECT_LE(r.err.size(), 2 * orvexec::kStderrKeep + 64);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(got, c.wantLines);
    }
    EXPECT_LE(longest, o.maxLineBytes);
    EXPECT_EQ(r.longLines, c.wantLong);
  }
}

// A stop never waits for a hung tool: the group's KillAll and the stop
// deadline end the run with its process group, and a closed group starts
// nothing.
TEST(OrvExecRun, KillAllAndStopDeadlineEndHungRunsWithTheirGroup) {
  orvexec::RunGroup group;
  Options o;
  o.group = &group;
  Result r;
  std::string pidText;
  o.onStdoutLine = [&](std::string_view l) {
    pidText.assign(l);
    group.KillAll();  // as a Close on another thread would, while the run is under way
  };
  auto err = orvexec::Run("/bin/sh", {"-c", "echo $$; sleep 30 & exec sleep 30"}, r, o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "signal: killed");
  EXPECT_TRUE(r.killed);
  EXPECT_FALSE(r.timedOut);
  pid_t pid = static_cast<pid_t>(std::stol(pidText));
  EXPECT_TRUE(testsupport::WaitFor([&] { return !testsupport::ProcessGroupLives(pid); }, std::chrono::seconds(2)))
      << "the process group outlived the run";

  err = orvexec::Run("true", {}, r, o);
  ASSERT_TRUE(err);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(orvexec::LiveChildren(), 0u);
}

TEST(OrvExecCommandLine, JoinsWithBlanks) {
  EXPECT_EQ(orvexec::CommandLine("/usr/bin/ipmitool", {"sensor"}), "/usr/bin/ipmitool sensor");
  EXPECT_EQ(orvexec::CommandLine("ps", {}), "ps");
}

}  // namespace
