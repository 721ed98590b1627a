/*
 * Checks the text that the log writers produce, mostly by registering a Capture that collects
 * info, debug and error entries in memory, and in two tests by sending the output to a real file.
 * The capture, the output destination and the debug switch are process-wide state, so each test
 * has to put back what it changed. The expectations cover how items are joined, which prefix an
 * entry gets, and that control characters and invalid UTF-8 are escaped so that an entry stays on
 * one line.
 */
#include "pkg/orvLogger/orvLogger.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/orvMetric/orvMetric.h"
#include "support/testProcess.h"

namespace {

// Captures what the writers would write, for one test.
struct CaptureScope {
  // The logger holds a pointer to this member. The destructor unregisters it in its body, which
  // runs before the member itself is destroyed.
  orvlogger::Capture c;
  CaptureScope() { orvlogger::SetCapture(&c); }
  ~CaptureScope() {
    orvlogger::SetCapture(nullptr);
    // Tests switch debug on without switching it off; doing it here also covers a test that leaves
    // early through a failed ASSERT.
    orvlogger::SetDebug(false);
  }
};

}  // namespace

TEST(Logger, RenderingsAndPrefixes) {
  CaptureScope cap;
  // Info puts a space only between neighbours that are both not texts: "a", 1, "b" gives "a1b", 1,
  // 2 gives "1 2", and "x", 1.5, true gives "x1.5 true". The component writers separate all items
  // with spaces.
  orvlogger::Info("a", 1, "b");
  orvlogger::Info(1, 2);
  orvlogger::Info("x", 1.5, true);
  orvlogger::Error("a", 1, "b");
  orvlogger::ComponentInfo("MetricRouter", "STARTED", 3);
  orvlogger::ComponentError("MetricCache", "Cannot create aggregator");
  // Has to stay directly below the ComponentError call, since the expected prefix contains that
  // call's line number.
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
  // Debug entries are dropped until SetDebug(true), so neither of the two "hidden" calls may have
  // left one.
  EXPECT_TRUE(cap.c.debug.empty());
  orvlogger::SetDebug(true);
  orvlogger::ComponentDebug("MultiChanTicker", "Tick", orvcore::FromUnix(1700000000));
  ASSERT_EQ(cap.c.debug.size(), 1u);
  // rfind with position 0 tests for a prefix. Just the start of the year is compared, which leaves
  // the rest of the time format open.
  EXPECT_EQ(cap.c.debug[0].rfind("[MultiChanTicker] [Tick 20", 0), 0u) << cap.c.debug[0];
}

TEST(Logger, ItemsOfEveryKind) {
  CaptureScope cap;
  // The map is given as b, a but printed with sorted keys, and 1500000000 nanoseconds print as
  // 1.5s.
  orvlogger::ComponentInfo("C", orvcore::Error("boom"), std::vector<int>{1, 2}, orvcore::FlatMap<int>{{"b", 2}, {"a", 1}},
                           orvcore::Duration(1500000000), orvmetric::FieldValue(2.5));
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
  // Put back before the file is read, so the next entry must not show up in it: the pattern below
  // has to match the entire content and allows a single line.
  orvlogger::SetOutput("stderr");
  orvlogger::Error("back on stderr");
  std::string content = testsupport::ReadFile(logFile);
  EXPECT_TRUE(RE2::FullMatch(content, R"(ERROR \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[[^\]]+\] \[to the file\]\n)"))
      << content;
  struct stat st;
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  // The log file is readable and writable by its owner alone; the mask removes the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Whatever an item holds, an entry is one line of printable text: control
// characters and bytes that are no valid UTF-8 come out escaped, in every
// item kind and through every writer; valid text stays as it is.
TEST(Logger, EveryEntryIsOneLineWithUnsafeBytesEscaped) {
  // Some literals are split, as in "\xc2\xb0" "C", because a hex escape would otherwise swallow
  // the C as a further digit. The text with a NUL needs its length of 6 spelled out, or it would
  // end at the NUL.
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"plain", "node01 cpu_load", "node01 cpu_load"},
      {"valid UTF-8", "Temp \xc2\xb0" "C \xe2\x82\xac \xf0\x9f\x98\x80", "Temp \xc2\xb0" "C \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"forged line", "/redfish/v1/Chassis/1\r\nERROR 2027/01/01 00:00:00 [forged]",
       "/redfish/v1/Chassis/1\\r\\nERROR 2027/01/01 00:00:00 [forged]"},
      {"terminal escape", "\x1b[2J\x07", "\\x1b[2J\\x07"},
      {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\tb\\x00c\\x7f"},
      {"invalid bytes", "\xff\xfe", "\\xff\\xfe"},
      {"truncated sequence", "\xe2\x82", "\\xe2\\x82"},
      {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"backslash kept", "C:\\n", "C:\\n"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, because the entry counts below are exact.
    CaptureScope cap;
    orvlogger::SetDebug(true);
    orvlogger::Info(c.in);
    orvlogger::ComponentInfo("C", c.in);
    orvlogger::Debug(c.in);
    orvlogger::ComponentError(c.in, orvcore::Error(c.in));
    orvlogger::ComponentDebug("C", orvmetric::FieldValue(c.in));
    // Lands among the error entries without any prefix, which is why error[1] equals the bare
    // text.
    orvlogger::PlainStderr(c.in);
    ASSERT_EQ(cap.c.info.size(), 2u) << c.name;
    EXPECT_EQ(cap.c.info[0], c.out) << c.name;
    EXPECT_EQ(cap.c.info[1], "[C] [" + c.out + "]") << c.name;
    ASSERT_EQ(cap.c.debug.size(), 2u) << c.name;
    EXPECT_EQ(cap.c.debug[0], c.out) << c.name;
    EXPECT_NE(cap.c.debug[1].find(c.out), std::string::npos) << c.name << ": " << cap.c.debug[1];
    ASSERT_EQ(cap.c.error.size(), 2u) << c.name;
    // The component name is escaped like the items, so it cannot break the line from inside the
    // prefix.
    EXPECT_EQ(cap.c.error[0].rfind("[" + c.out + "|", 0), 0u) << c.name << ": " << cap.c.error[0];
    EXPECT_NE(cap.c.error[0].find("] [" + c.out + "]"), std::string::npos) << c.name << ": " << cap.c.error[0];
    EXPECT_EQ(cap.c.error[1], c.out) << c.name;
  }
}

// The same through a file: a record printed in a debug entry (its tags and
// fields hold what a peer sent) is one line.
TEST(Logger, FileGetsOneLinePerEntry) {
  testsupport::TempDir d;
  std::string logFile = d.file("daemon.log");
  orvlogger::SetOutput(logFile);
  orvlogger::SetDebug(true);
  // Line breaks sit in the name, a tag and a field, and the field also has a byte that is not
  // UTF-8, so each part of the printed record is exercised.
  auto m = orvmetric::New("m\nx", {{"host", "a\r\nDEBUG forged"}}, {}, {{"v", orvmetric::FieldValue("\xff\n")}},
                          orvcore::Time());
  ASSERT_FALSE(m.err) << m.err.message();
  orvlogger::ComponentDebug("Router", m.value);
  orvlogger::Error("ends in a newline\n");
  orvlogger::SetDebug(false);
  orvlogger::SetOutput("stderr");
  std::string content = testsupport::ReadFile(logFile);
  size_t lines = 0;
  for (char ch : content) lines += ch == '\n';
  // Two entries, two line ends: the newline at the end of the second message is escaped and does
  // not count as the entry's own.
  EXPECT_EQ(lines, 2u) << content;
  EXPECT_TRUE(orvcore::IsValidUTF8(content)) << content;
  EXPECT_NE(content.find("a\\r\\nDEBUG forged"), std::string::npos) << content;
  EXPECT_NE(content.find("\\xff\\n"), std::string::npos) << content;
  EXPECT_NE(content.find("[ends in a newline\\n]\n"), std::string::npos) << content;
}
