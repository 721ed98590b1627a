/*
 * Feeds the collector small shell tools and line-protocol files and compares what it sends as
 * text. Init already runs the commands and opens the files, dropping the ones that fail, so a
 * source has to work at Init to be there for Read. Later failures are provoked by creating or
 * deleting files between readings of the same collector, which shows what one reading loses and
 * that the next one recovers. The tools are found through PATH, so the guard for the temporary
 * directory has to be in place before Init.
 */
#include "collectors/customCmdMetric.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/lineprotocol/recordLine.h"
#include "support/harness.h"
#include "support/fakeCommand.h"
#include "support/testProcess.h"

namespace {

using Names = std::vector<std::string>;

std::string fixture(const std::string& f) {
  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  return harness::Fixture("customcmd/" + f);
  ORV_GCC12_STRING_FALSE_POSITIVE_END
}

// Records in their line-protocol form (which shows that they carry no meta).
Names readOnce(collectors::CustomCmdCollector& c) {
  auto q = harness::Queue();
  c.Read(orvcore::Duration(0), q);
  Names v;
  for (const auto& m : harness::Drain(q)) {
    EXPECT_TRUE(m->Meta().empty()) << m->Name();
    std::string lp = lineprotocol::RecordLine(*m, {});
    // The last character ends the line and is cut off, so that the expected strings can be written
    // without it.
    v.push_back(lp.substr(0, lp.size() - 1));
  }
  return v;
}

// Builds a JSON array of strings: a and b become ["a", "b"], and an empty list becomes []. Nothing
// is escaped, so the entries must not hold quotes or backslashes.
std::string jsonList(const Names& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); ++i) s += (i ? ", \"" : "\"") + l[i] + "\"";
  return s + "]";
}

TEST(CustomCmdCollector, CommandOutputAndFilesBecomeRecordsAsTheyRead) {
  testsupport::TempDir d;
  // The tool exits with 2 unless it gets exactly the two words --format and influx. The command
  // below has two blanks after the program name, so an empty argument made from the extra blank
  // would fail the test.
  testsupport::WriteTool(d.path(), "site-metrics",
                         "[ \"$#\" = 2 ] && [ \"$1\" = --format ] && [ \"$2\" = influx ] || exit 2\n"
                         "printf 'gpfs_waiters,fs=scratch value=4i 1700000000000000000\\n'\n");
  testsupport::PathGuard g(d.path());
  harness::Scope s("");
  collectors::CustomCmdCollector c;
  ASSERT_FALSE(c.Init(R"({"commands": ["site-metrics  --format influx"], "files": [")" + fixture("jobs.lp") + "\", \"" +
                      fixture("load.lp") + "\"]}"));
  EXPECT_EQ(c.Name(), "CustomCmdCollector");
  EXPECT_TRUE(c.Parallel());
  // Commands first, then files, each in its order; a line without a time
  // stamp gets 42 s after the epoch.
  EXPECT_EQ(readOnce(c), (Names{"gpfs_waiters,fs=scratch value=4i 1700000000000000000",
                                "jobs_running,type=node value=12i 1700000000000000000",
                                "jobs_queued,type=node partition=\"batch\",value=3i 1700000000000000000",
                                "load,host=a value=1 42000000000"}));
  EXPECT_TRUE(s.log.Errors().empty());
}

// Every word of a command line is an argument of its own: the program gets
// "/tmp/a" and "/tmp/b", not one argument "/tmp/a /tmp/b".
TEST(CustomCmdCollector, CommandLineIsSplitIntoProgramAndArgumentsWithoutShell) {
  harness::Scope s("");
  collectors::CustomCmdCollector c;
  ASSERT_FALSE(c.Init(R"({"commands": ["cat )" + fixture("load.lp") + " " + fixture("rack.lp") + "\"]}"));
  // The order of the two records follows the order of the arguments, as cat prints load.lp before
  // rack.lp.
  EXPECT_EQ(readOnce(c),
            (Names{"load,host=a value=1 42000000000", "temp_rack,rack=r07 value=24.5 1700000000000000000"}));

  // Shell syntax is just text: "$(...)" and ";" reach the program as words.
  testsupport::TempDir d;
  // The tool prints its argument count as a tag. For the command below these are "$(reboot)", ";"
  // and "x", which gives n=3; a shell would have replaced the first and ended the command at the
  // second.
  testsupport::WriteTool(d.path(), "echo-args", "printf 'args,n=%s value=1 1\\n' \"$#\"\n");
  testsupport::PathGuard g(d.path());
  collectors::CustomCmdCollector noShell;
  ASSERT_FALSE(noShell.Init(R"({"commands": ["echo-args $(reboot) ; x"]})"));
  EXPECT_EQ(readOnce(noShell), (Names{"args,n=3 value=1 1"}));
}

TEST(CustomCmdCollector, ExcludedMeasurementsAreNotSent) {
  harness::Scope s("");
  collectors::CustomCmdCollector c;
  // The two files hold three measurements: load, jobs_running and jobs_queued. The filter goes by
  // measurement name, so jobs.lp loses one record and keeps the other.
  ASSERT_FALSE(c.Init(R"({"files": )" + jsonList({fixture("load.lp"), fixture("jobs.lp")}) +
                      R"(, "exclude_metrics": ["load", "jobs_queued"]})"));
  EXPECT_EQ(readOnce(c), (Names{"jobs_running,type=node value=12i 1700000000000000000"}));
}

TEST(CustomCmdCollector, InitDropsWhatFailsAndFailsWithNothingLeft) {
  testsupport::TempDir d;
  testsupport::WriteTool(d.path(), "broken", "exit 1\n");
  testsupport::PathGuard g(d.path());
  harness::Scope s("");
  collectors::CustomCmdCollector c;
  const std::string missing = d.file("missing.lp");
  // Each of the four sources fails in its own way: a bad exit status, a blank command line, an
  // unknown program and a missing file. Each leaves one log entry, in configuration order, and
  // Init fails because no source is left.
  orvcore::Error err =
      c.Init(R"({"commands": ["broken", "   ", "not-installed-anywhere"], "files": [")" + missing + "\"]}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no metrics to collect");
  EXPECT_FALSE(c.Initialized());
  EXPECT_EQ(s.log.Errors(),
            (Names{"CustomCmdCollector: dropping command \"broken\": exit status 1",
                   "CustomCmdCollector: dropping command \"   \": no program",
                   "CustomCmdCollector: dropping command \"not-installed-anywhere\": exec: \"not-installed-anywhere\": "
                   "executable file not found in $PATH",
                   "open " + missing + ": no such file or directory"}));

  s.log.Clear();
  collectors::CustomCmdCollector bad;
  // A string where a list is expected fails the whole Init, and the returned message is also the
  // one log entry.
  err = bad.Init(R"({"commands": "cat"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(s.log.Errors(), (Names{err.message()}));
  EXPECT_TRUE(bad.Init("{"));
}

TEST(CustomCmdCollector, ReadFailuresCostTheirOutputOnly) {
  testsupport::TempDir d;
  // While this file exists the flaky tool fails. It must not exist during Init, or the command
  // would be dropped for good and could not come back later.
  const std::string flag = d.file("fail");
  testsupport::WriteTool(d.path(), "flaky",
                         "[ -e '" + flag +
                             "' ] && { echo down >&2; exit 3; }\n"
                             "printf 'flaky,n=1 value=1 1\\n'\n");
  testsupport::WriteTool(d.path(), "garbled", "printf 'ok,n=1 value=1 1\\nnot line protocol\\n'\n");
  std::string first = d.file("first.lp"), second = d.file("second.lp");
  testsupport::WriteFile(first, "first,n=1 value=1 1\n");
  testsupport::WriteFile(second, "second,n=2 value=2 2\n");
  testsupport::PathGuard g(d.path());
  harness::Scope s("");
  collectors::CustomCmdCollector c;
  // The garbled tool exits with 0, so Init keeps it although its second line cannot be parsed; the
  // error then shows up in the readings.
  ASSERT_FALSE(c.Init(R"({"commands": ["flaky", "garbled"], "files": )" + jsonList({first, second}) + "}"));
  s.log.Clear();
  // Output the reader rejects is dropped whole, the good line before too.
  EXPECT_EQ(readOnce(c), (Names{"flaky,n=1 value=1 1", "first,n=1 value=1 1", "second,n=2 value=2 2"}));
  ASSERT_EQ(s.log.Errors().size(), 1u);
  EXPECT_NE(s.log.Errors()[0].find("at line 2:"), std::string::npos) << s.log.Errors()[0];

  // A failing command costs its reading; a missing file ends the reading of
  // the files after it; both come back on their own.
  s.log.Clear();
  testsupport::WriteFile(flag, "");
  std::filesystem::remove(first);
  EXPECT_TRUE(readOnce(c).empty());
  // The three entries come in source order: flaky's exit status, garbled's parse error, then the
  // missing first.lp. second.lp still exists but is not reached, hence the empty result above.
  ASSERT_EQ(s.log.Errors().size(), 3u);
  EXPECT_EQ(s.log.Errors()[0], "exit status 3");
  EXPECT_EQ(s.log.Errors()[2], "open " + first + ": no such file or directory");

  std::filesystem::remove(flag);
  testsupport::WriteFile(first, "first,n=1 value=3 3\n");
  // No new Init took place. The value 3 instead of 1 shows that the file is read afresh in each
  // reading.
  EXPECT_EQ(readOnce(c), (Names{"flaky,n=1 value=1 1", "first,n=1 value=3 3", "second,n=2 value=2 2"}));
}

}  // namespace
