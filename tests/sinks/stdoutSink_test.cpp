/*
 * Runs the stdout sink against real descriptors and files and compares the bytes that arrive
 * there. Most tests write the one fixed record and expect kLine, so a difference points to the
 * sink's output or its file handling. Standard output and standard error are swapped at descriptor
 * level for the duration of a check and then put back, because the test program itself prints to
 * them. The last test covers configurations and paths for which no sink is made.
 */
#include "sinks/stdoutSink.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/orvCore/posix.h"
#include "pkg/orvLogger/orvLogger.h"
#include "support/testProcess.h"
#include "support/harness.h"

namespace {

// A file that cannot be opened reads as an empty string, so the comparison in the test fails
// instead of this helper.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The unit is meta data, not a tag, so it is absent from kLine and appears only where meta_as_tags
// names it.
orvmetric::OrvMetricPtr record() {
  auto [m, err] = orvmetric::New("cpu_load", {{"hostname", "node01"}, {"type", "node"}}, {{"unit", "bytes"}},
                                 {{"value", 0.5}}, orv::FromUnixNano(1700000000000000000LL));
  return m;
}

// Points fd (1 or 2) at a file for the life of the guard.
class Redirect {
 public:
  Redirect(int fd, const std::string& path) : fd_(fd) {
    // Text still buffered in stdio belongs to the old target and must leave before the descriptor
    // changes.
    fflush(nullptr);
    // The duplicate keeps the original target open; dup2 below closes fd's own reference to it.
    saved_.reset(::dup(fd));
    orvposix::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ::dup2(f.get(), fd);
  }
  ~Redirect() {
    // Output buffered during the guard's life goes to the file; flushed any later it would land in
    // the restored stream.
    fflush(nullptr);
    ::dup2(saved_.get(), fd_);
  }

 private:
  int fd_;
  orvposix::Fd saved_;
};

const std::string kLine = "cpu_load,hostname=node01,type=node value=0.5 1700000000000000000\n";

}  // namespace

TEST(StdoutSink, WritesLinesToStandardStreams) {
  testsupport::TempDir dir;
  struct Case {
    std::string raw;
    int fd;
  };
  for (const Case& c : {Case{"", 1}, Case{R"({"type": "stdout"})", 1}, Case{R"({"output_file": "STDERR"})", 2},
                        Case{R"({"output_file": "Stdout"})", 1}}) {
    // The sink is made before the redirection, so its lines reach the file only if it writes to
    // descriptor 1 or 2 itself, not to a duplicate taken in New.
    auto [s, err] = sinks::StdoutSink::New("t", c.raw);
    ASSERT_FALSE(err) << c.raw;
    EXPECT_EQ(s->Name(), "StdoutSink(t)");
    {
      // The inner block ends the redirection before the checks, so the file is complete and
      // failure messages go to the real stream.
      Redirect r(c.fd, dir.file("out"));
      EXPECT_FALSE(s->Write(record()));
      EXPECT_FALSE(s->Flush());
      s->Close();
    }
    EXPECT_EQ(readFile(dir.file("out")), kLine) << c.raw;
    // The standard stream stays open after Close.
    EXPECT_NE(::fcntl(c.fd, F_GETFD), -1);
  }
}

TEST(StdoutSink, FileIsCreatedPrivateAndOldContentDoesNotRemain) {
  testsupport::TempDir dir;
  const std::string path = dir.file("metrics.lp");
  {
    auto [s, err] = sinks::StdoutSink::New("f", R"({"output_file": ")" + path + R"("})");
    ASSERT_FALSE(err) << err.message();
    s->Write(record());
    s->Close();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path), kLine);

  // A longer old content: after the new lines there is nothing of it left.
  std::ofstream(path) << std::string(500, 'x') << "\n";
  // New meets an existing file of 501 bytes, far longer than kLine, so any old bytes left in place
  // would follow the new line.
  auto [s, err] = sinks::StdoutSink::New("f", R"({"output_file": ")" + path + R"("})");
  ASSERT_FALSE(err);
  s->Write(record());
  // Each line is in the file when Write returns.
  EXPECT_EQ(readFile(path), kLine);
  s->Write(record());
  s->Close();
  EXPECT_EQ(readFile(path), kLine + kLine);
}

// A reader that went away loses the lines for this sink only; the daemon is
// not ended by SIGPIPE.
TEST(StdoutSink, ClosedPipeIsNoEnd) {
  orvposix::Fd r, w;
  ASSERT_TRUE(orvposix::MakePipe(r, w));
  // With the read end closed, each write to the pipe fails with EPIPE and raises SIGPIPE, which by
  // default ends the process.
  r.reset();
  fflush(nullptr);
  orvposix::Fd saved(::dup(1));
  ::dup2(w.get(), 1);
  w.reset();
  {
    auto [s, err] = sinks::StdoutSink::New("p", "");
    ASSERT_FALSE(err);
    // The lost line is not reported as an error, and the second call shows that the sink can still
    // be used.
    EXPECT_FALSE(s->Write(record()));
    EXPECT_FALSE(s->Write(record()));
    s->Close();
  }
  ::dup2(saved.get(), 1);
  sigset_t pending;
  sigpending(&pending);
  // Getting here shows that the signal did not end the process. A SIGPIPE that was merely blocked
  // would still be pending and could strike once unblocked.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(StdoutSink, MetaAsTags) {
  testsupport::TempDir dir;
  const std::string path = dir.file("out");
  auto [s, err] = sinks::StdoutSink::New("m", R"({"output_file": ")" + path + R"(", "meta_as_tags": ["unit"]})");
  ASSERT_FALSE(err);
  s->Write(record());
  s->Close();
  EXPECT_EQ(readFile(path), "cpu_load,hostname=node01,type=node,unit=bytes value=0.5 1700000000000000000\n");
}

TEST(StdoutSink, BadEntriesAndUnopenableFiles) {
  harness::LogCapture log;
  struct Case {
    std::string raw;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"output": "/tmp/x"})", "json: unknown field \"output\""},
      {R"({"output_file": 5})", "json: cannot unmarshal number into field \"output_file\" of type string"},
      {R"({"meta_as_tags": [1]})", "json: cannot unmarshal number into field \"meta_as_tags\" of type string"},
  };
  for (const auto& c : cases) {
    log.Clear();
    auto [s, err] = sinks::StdoutSink::New("bad", c.raw);
    EXPECT_EQ(s, nullptr);
    // For the list [1] the message names the element's type, string, and not []string.
    EXPECT_EQ(err.message(), c.err) << c.raw;
    ASSERT_EQ(log.Errors().size(), 1u) << c.raw;
    EXPECT_EQ(log.Errors()[0].rfind("[StdoutSink(bad)|", 0), 0u) << log.Errors()[0];
    EXPECT_NE(log.Errors()[0].find("] [Error reading config: " + c.err + "]"), std::string::npos) << log.Errors()[0];
  }
  log.Clear();
  testsupport::TempDir dir;
  const std::string missing = dir.file("no/such/dir/out");
  auto [s, err] = sinks::StdoutSink::New("nf", R"({"output_file": ")" + missing + R"("})");
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");
  // A file that cannot be opened is only returned as an error, unlike a bad configuration, which
  // the sink also logs itself.
  EXPECT_TRUE(log.Errors().empty());
  log.Stop();
}
