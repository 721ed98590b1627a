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

#include "pkg/lineprotocol/decoder.h"
#include "pkg/lineprotocol/encoder.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/posix.h"
#include "pkg/orvLogger/orvLogger.h"
#include "support/testProcess.h"
#include "support/harness.h"
#include "support/oddRecords.h"

namespace {

// A file that cannot be opened reads as an empty string, so the comparison in the test fails
// instead of this helper.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

orvmetric::OrvMetricPtr record() {
  auto [m, err] = orvmetric::New("cpu_load", {{"hostname", "node01"}, {"type", "node"}}, {{"unit", "bytes"}},
                                 {{"value", 0.5}}, orvcore::FromUnixNano(1700000000000000000LL));
  return m;
}

// Points fd (1 or 2) at a file for the life of the guard.
class Redirect {
 public:
  Redirect(int fd, const std::string& path) : fd_(fd) {
    fflush(nullptr);
    saved_.reset(::dup(fd));
    orvcore::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ::dup2(f.get(), fd);
  }
  ~Redirect() {
    fflush(nullptr);
    ::dup2(saved_.get(), fd_);
  }

 private:
  int fd_;
  orvcore::Fd saved_;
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

TEST(StdoutSink, FileIsCreatedPrivateAndAppendedTo) {
  testsupport::TempDir dir;
  const std::string path = dir.file("metrics.lp");
  {
    auto [s, err] = sinks::StdoutSink::New("f", R"({"output_file": ")" + path + R"("})");
    ASSERT_FALSE(err) << err.message();
    (void)s->Write(record());
    s->Close();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path), kLine);

  // A restart: the last run's lines stay, the new ones follow them.
  const std::string old = std::string(500, 'x') + "\n";
  std::ofstream(path) << old;
  auto [s, err] = sinks::StdoutSink::New("f", R"({"output_file": ")" + path + R"("})");
  ASSERT_FALSE(err);
  (void)s->Write(record());
  (void)s->Write(record());
  // The lines of one forwarding burst are written together when it ends.
  EXPECT_EQ(readFile(path), old);
  s->EndBurst();
  EXPECT_EQ(readFile(path), old + kLine + kLine);
  (void)s->Write(record());
  s->Close();
  EXPECT_EQ(readFile(path), old + kLine + kLine + kLine);
}

// Reopen after logrotate moved the file away: the burst under way goes to
// the old file, later lines to a new file of the name; a name that cannot
// be opened now keeps the old file.
TEST(StdoutSink, ReopenFollowsTheName) {
  testsupport::TempDir dir;
  const std::string path = dir.file("metrics.lp");
  auto [s, err] = sinks::StdoutSink::New("f", R"({"output_file": ")" + path + R"("})");
  ASSERT_FALSE(err);
  (void)s->Write(record());
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  (void)s->Write(record());
  s->Reopen();
  (void)s->Write(record());
  s->EndBurst();
  EXPECT_EQ(readFile(path + ".1"), std::string(kLine) + kLine);
  EXPECT_EQ(readFile(path), kLine);
  ASSERT_EQ(::rename(path.c_str(), (path + ".2").c_str()), 0);
  // A directory took the name: not writable, even for root.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  harness::LogCapture log;
  s->Reopen();
  (void)s->Write(record());
  s->Close();
  log.Stop();
  EXPECT_EQ(readFile(path + ".2"), std::string(kLine) + kLine);
  ASSERT_EQ(log.Errors().size(), 1u);
  EXPECT_NE(log.Errors()[0].find("reopen: open " + path + ": is a directory"), std::string::npos) << log.Errors()[0];
}

// A reader that went away loses the lines for this sink only; the daemon is
// not ended by SIGPIPE.
TEST(StdoutSink, ClosedPipeIsNoEnd) {
  orvcore::Fd r, w;
  ASSERT_TRUE(orvcore::MakePipe(r, w));
  r.reset();
  fflush(nullptr);
  orvcore::Fd saved(::dup(1));
  ::dup2(w.get(), 1);
  w.reset();
  {
    auto [s, err] = sinks::StdoutSink::New("p", "");
    ASSERT_FALSE(err);
    EXPECT_FALSE(s->Write(record()));
    EXPECT_FALSE(s->Write(record()));
    s->Close();
  }
  ::dup2(saved.get(), 1);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(StdoutSink, MetaAsTags) {
  testsupport::TempDir dir;
  const std::string path = dir.file("out");
  auto [s, err] = sinks::StdoutSink::New("m", R"({"output_file": ")" + path + R"(", "meta_as_tags": ["unit"]})");
  ASSERT_FALSE(err);
  (void)s->Write(record());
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

// Odd names, tags and texts come out as the codec's record encoder writes
// them, byte for byte, and read back through the decoder to the tags they
// had; what line protocol cannot carry is left out, and a record that cannot
// be written at all is an error and a counted drop.
TEST(StdoutSink, OddRecordsReadBackAsTheCodecWritesThem) {
  testsupport::TempDir dir;
  const std::string path = dir.file("odd.lp");
  auto [s, err] = sinks::StdoutSink::New("odd", R"({"output_file": ")" + path + R"(", "meta_as_tags": ["unit"]})");
  ASSERT_FALSE(err);
  auto dropped = [] {
    for (const auto& d : orvcore::DroppedCounts())
      if (d.component == "StdoutSink(odd)" && d.reason == "write failed") return d.records;
    return uint64_t{0};
  };
  const uint64_t droppedBefore = dropped();

  const auto cases = testsupport::OddRecords("odd_");
  std::string want;
  lineprotocol::RecordEncoder enc(&want);
  uint64_t unwritable = 0;
  for (const auto& c : cases) {
    auto [m, e] = orvmetric::New(c.name, c.tags, c.meta, c.fields, orvcore::FromUnixNano(1700000000000000000LL));
    orvcore::Error werr = s->Write(m);
    orvcore::Error eerr = enc.Encode(m->ToPoint({{"unit", true}}));
    EXPECT_EQ(static_cast<bool>(werr), !c.writable) << c.what << ": " << werr.message();
    EXPECT_EQ(static_cast<bool>(eerr), !c.writable) << c.what;
    if (!c.writable) {
      ++unwritable;
      EXPECT_EQ(werr.message().rfind("record not writable as line protocol: invalid name ", 0), 0u) << werr.message();
    }
  }
  s->Close();
  const std::string got = readFile(path);
  EXPECT_EQ(got, want);
  EXPECT_EQ(dropped() - droppedBefore, unwritable);

  auto [metrics, perr] = lineprotocol::ParseMetrics(got, lineprotocol::Precision::Nanosecond, orvcore::Time{});
  ASSERT_FALSE(perr) << perr.message();
  size_t i = 0;
  for (const auto& c : cases) {
    if (!c.writable) continue;
    ASSERT_LT(i, metrics.size());
    const auto& m = metrics[i++];
    EXPECT_EQ(m.name, c.name) << c.what;
    EXPECT_EQ(m.tags, c.readBack) << c.what;
    // Every field whose key line protocol can carry comes back unchanged.
    orvmetric::FieldMap fields;
    for (const auto& [k, v] : m.fields) fields.set(k, v);
    for (const auto& [k, v] : c.fields) {
      const bool carried = k.find('\0') == std::string::npos;
      const orvmetric::FieldValue* f = fields.find(k);
      EXPECT_EQ(f != nullptr, carried) << c.what << " field " << k;
      if (f && carried) {
        EXPECT_EQ(*f, v) << c.what << " field " << k;
      }
    }
    EXPECT_EQ(m.time, orvcore::FromUnixNano(1700000000000000000LL)) << c.what;
  }
  EXPECT_EQ(i, metrics.size());
}
