/*
 * Checks how log calls render their arguments, which prefixes they add and where the lines go. The
 * first tests collect the messages in memory through CaptureScope; the last one writes to a real
 * file and reads it back. Capture and debug level are global to the logger, so a test that changes
 * them must restore them.
 */
#include "pkg/orvLogger/orvLogger.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/testProcess.h"

namespace {

// Captures what the writers would write, for one test.
struct CaptureScope {
  orvlogger::Capture c;
  CaptureScope() { orvlogger::SetCapture(&c); }
  // The logger holds a pointer to c, so it is cleared here, before c itself is destroyed. Debug is
  // switched off too, in case the test turned it on.
  ~CaptureScope() {
    orvlogger::SetCapture(nullptr);
    orvlogger::SetDebug(false);
  }
};

}  // namespace

TEST(Logger, RenderingsAndPrefixes) {
  CaptureScope cap;
  // Info puts a blank only between neighbours that are both not texts: "a", 1, "b" gives "a1b",
  // while 1, 2 gives "1 2". Error separates its items with blanks and puts them in brackets.
  orvlogger::Info("a", 1, "b");
  orvlogger::Info(1, 2);
  orvlogger::Info("x", 1.5, true);
  orvlogger::Error("a", 1, "b");
  orvlogger::ComponentInfo("MetricRouter", "STARTED", 3);
  orvlogger::ComponentError("MetricCache", "Cannot create aggregator");
  // Must stay directly below the ComponentError call, whose line number the prefix contains.
  int line = __LINE__ - 1;
  orvlogger::Debug("hidden");
  orvlogger::ComponentDebug("X", "hidden");
  ASSERT_EQ(cap.c.info.size(), 4u);
  EXPECT_EQ(cap.c.info[0], "a1b");
  EXPECT_EQ(cap.c.info[1], "1 2");
  EXPECT_EQ(cap.c.info[2], "x1.5 true");
  EXPECT_EQ(cap.c.info[3], "[MetricRouter] [STARTED 3]");
  ASSERT_EQ(cap.c.error.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(cap.c.error[0], R"(\[tests/pkg/orvLogger/orvLogger_test\.cpp:\d+\] \[a 1 b\])"))
      << cap.c.error[0];
  EXPECT_EQ(cap.c.error[1],
            "[MetricCache|tests/pkg/orvLogger/orvLogger_test.cpp:" + std::to_string(line) + "] [Cannot create aggregator]");
  EXPECT_TRUE(cap.c.debug.empty());
  orvlogger::SetDebug(true);
  orvlogger::ComponentDebug("MultiChanTicker", "Tick", orv::FromUnix(1700000000));
  ASSERT_EQ(cap.c.debug.size(), 1u);
  // Comparing rfind at position 0 with 0 tests for a prefix; the rest of the time stamp is left
  // unchecked.
  EXPECT_EQ(cap.c.debug[0].rfind("[MultiChanTicker] [Tick 20", 0), 0u) << cap.c.debug[0];
}

TEST(Logger, ItemsOfEveryKind) {
  CaptureScope cap;
  // The map is given with "b" first but prints in key order, and 1500000000 nanoseconds print as
  // 1.5s.
  orvlogger::ComponentInfo("C", orv::Error("boom"), std::vector<int>{1, 2}, orv::FlatMap<int>{{"b", 2}, {"a", 1}},
                           orv::Duration(1500000000), orvmetric::FieldValue(2.5));
  EXPECT_EQ(cap.c.info.at(0), "[C] [boom [1 2] map[a:1 b:2] 1.5s 2.5]");
}

// SetOutput through a real process: lines land where they should, with the
// level prefix, the local date and time and the message.
TEST(Logger, SetOutputDestinations) {
  testsupport::TempDir d;
  std::string logFile = d.file("daemon.log");
  orvlogger::SetOutput(d.file("no/such/dir/x.log"));  // ignored, stays on stderr
  orvlogger::SetOutput(logFile);
  orvlogger::Error("to the file");
  orvlogger::SetOutput("stderr");
  orvlogger::Error("back on stderr");
  std::string content = testsupport::ReadFile(logFile);
  // A full match also proves that the line written after the switch back to stderr did not reach
  // the file.
  EXPECT_TRUE(RE2::FullMatch(content, R"(ERROR \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[[^\]]+\] \[to the file\]\n)"))
      << content;
  struct stat st;
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
