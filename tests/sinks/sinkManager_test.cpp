/*
 * Runs a sink manager over fake sinks that note each event in a shared journal, then checks that
 * journal and the captured log. A test writes a sinks file, has the manager made from it, adds an
 * input channel, starts it and sends records. The manager's worker writes them on another thread,
 * so a test first waits for the last event it needs, then closes the manager, and only then
 * counts. Creation errors are checked without starting anything.
 */
#include "sinks/sinkManager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/deliveryMarker.h"
#include "sinks/fakeSink.h"
#include "support/testProcess.h"
#include "support/harness.h"

using sinktest::Journal;

namespace {

// The registry's constructors hold a pointer to the journal, so the journal is declared before the
// registry and outlives it. The managers are locals of the tests and are gone before any of these
// members.
class SinkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  void TearDown() override {
    log.Stop();
    // The debug switch is global to the logger, so a test that turned it on must not pass it to
    // the next.
    orvlogger::SetDebug(false);
  }

  std::string writeConfig(const std::string& text) {
    std::string p = dir.file("sinks.json");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. Each call overwrites the same file.
    std::ofstream(p) << text;
    return p;
  }

  std::pair<std::unique_ptr<sinks::SinkManager>, orvcore::Error> make(const std::string& text) {
    return sinks::NewSinkManager(&wg, writeConfig(text), registry);
  }

  // Whether an error entry ends in the given item list.
  bool hasError(const std::string& items) {
    // Only the end of an entry is compared, because what comes before the item list, such as the
    // component, varies.
    for (const auto& l : log.Errors())
      if (l.size() >= items.size() && l.compare(l.size() - items.size(), items.size(), items) == 0) return true;
    return false;
  }

  // Records still queued when Close comes may go unwritten, so tests wait
  // for what they sent before closing.
  void waitForEvents(const std::string& e, size_t n) {
    // A timeout is not reported here: after 10 seconds the method simply returns, and the caller's
    // own checks then fail on the missing events.
    std::unique_lock<std::mutex> lk(journal.mu);
    journal.cv.wait_for(lk, std::chrono::seconds(10), [&] {
      size_t k = 0;
      // The whole event must be equal, so waiting for "b write r1" is not satisfied by "b write
      // r19".
      for (const auto& x : journal.events) k += x == e;
      return k >= n;
    });
  }

  static orvmetric::OrvMetricPtr record(const std::string& name) {
    return orvmetric::New(name, {}, {}, {{"value", 1.0}}, orvcore::FromUnix(1)).value;
  }

  testsupport::TempDir dir;
  harness::LogCapture log;
  orvchan::WaitGroup wg;
  Journal journal;
  std::map<std::string, sinks::SinkConstructor> registry = sinktest::Registry(&journal);
};

}  // namespace

TEST_F(SinkManagerTest, EveryRecordReachesEverySinkAndSkippedEntriesAreLogged) {
  auto [m, err] = make(R"({"bad": {"type": "nosuch"}, "empty": {}, "a": {"type": "fake"},
                           "b": {"type": "fake", "meta_as_tags": ["unit"], "label": "x"}})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(hasError("[SKIP bad unknown sink: nosuch]"));
  // An entry without a type is looked up under an empty name and skipped like any unknown one.
  EXPECT_TRUE(hasError("[SKIP empty unknown sink: ]"));
  auto in = orvmetric::MakeMetricChan(200);
  m->AddInput(in);
  m->Start();
  for (int i = 0; i < 20; ++i) in->Send(record(fmt::format("r{}", i)));
  // r19 is the last record sent, so one occurrence is enough to wait for.
  waitForEvents("b write r19", 1);
  m->Close();
  wg.Wait();
  for (const char* s : {"a", "b"}) {
    std::vector<std::string> writes;
    for (const auto& e : journal.snapshot())
      if (e.rfind(std::string(s) + " write ", 0) == 0) writes.push_back(e);
    ASSERT_EQ(writes.size(), 20u) << s;
    // Compares position by position, so a record out of order fails as well as a lost or repeated
    // one.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(writes[i], std::string(s) + " write r" + std::to_string(i));
    EXPECT_EQ(journal.count(std::string(s) + " close"), 1u);
  }
}

TEST_F(SinkManagerTest, FileErrors) {
  struct Case {
    std::string text;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"only": {"type": "nosuch"}})", "found no usable sinks"},
      {"{}", "found no usable sinks"},
      {R"({"x": )", ""},  // a parse error; its text is the parser's
      {R"(["a"])", "json: cannot unmarshal array into the sinks configuration object"},
  };
  for (const auto& c : cases) {
    // Without this, entries logged for an earlier case could satisfy the checks of this one.
    log.Clear();
    auto [m, err] = make(c.text);
    EXPECT_EQ(m, nullptr) << c.text;
    ASSERT_TRUE(err) << c.text;
    if (!c.err.empty()) {
      EXPECT_EQ(err.message(), c.err) << c.text;
    }
    EXPECT_FALSE(log.Errors().empty()) << c.text;
    if (c.err == "found no usable sinks") {
      // The log entry starts with a capital letter, the returned error does not.
      EXPECT_TRUE(hasError("[Found no usable sinks]")) << c.text;
    }
  }

  // Nothing has written this name; the other cases all use sinks.json.
  auto [m, err] = sinks::NewSinkManager(&wg, dir.file("missing.json"), registry);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(err.message(), "open " + dir.file("missing.json") + ": no such file or directory");

  // Only the first JSON value of the file is read.
  auto [m2, err2] = make(R"({"a": {"type": "fake"}} trailing text)");
  EXPECT_FALSE(err2) << err2.message();
}

TEST_F(SinkManagerTest, EntriesTheSinkCannotReadAreSkipped) {
  struct Case {
    std::string entry;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"type": "fake", "output": "x"})", "json: unknown field \"output\""},
      {R"({"type": "fake", "meta_as_tags": "unit"})",
       "json: cannot unmarshal string into field \"meta_as_tags\" of type []string"},
      {R"({"type": "fake", "label": 5})", "json: cannot unmarshal number into field \"label\" of type string"},
  };
  for (const auto& c : cases) {
    log.Clear();
    // The good entry keeps creation from failing with "found no usable sinks", so the bad one is
    // seen to be skipped on its own.
    auto [m, err] = make(R"({"ok": {"type": "fake"}, "x": )" + c.entry + "}");
    ASSERT_FALSE(err) << c.entry;
    EXPECT_TRUE(hasError("[Error reading config: " + c.err + "]")) << c.entry;
    bool componentIsSink = false;
    for (const auto& l : log.Errors()) componentIsSink |= l.rfind("[FakeSink(x)|", 0) == 0;
    EXPECT_TRUE(componentIsSink) << c.entry;
    EXPECT_TRUE(hasError("[SKIP x initialization failed: " + c.err + "]")) << c.entry;
    // This is a third entry, not a second match of the first: the bracket must stand directly
    // before the message, while the first has "Error reading config: " in between.
    EXPECT_TRUE(hasError("[" + c.err + "]")) << c.entry;
  }
  // Keys are matched without regard to case too.
  log.Clear();
  // As this is the only entry, a key that was not matched would leave no usable sink and creation
  // would fail.
  auto [m, err] = make(R"({"x": {"Type": "fake", "LABEL": "y"}})");
  EXPECT_FALSE(err) << err.message();
}

TEST_F(SinkManagerTest, FailingWriteIsLoggedAndOthersStillReceive) {
  auto [m, err] = make(R"({"f": {"type": "failing"}, "g": {"type": "fake"}})");
  ASSERT_FALSE(err);
  auto in = orvmetric::MakeMetricChan(200);
  m->AddInput(in);
  m->Start();
  for (int i = 0; i < 3; ++i) in->Send(record("r"));
  waitForEvents("g write r", 3);
  m->Close();
  size_t failures = 0;
  // Each match adds one. The log is read after Close, when the worker has ended and can add no
  // more.
  for (const auto& l : log.Errors()) failures += l.find("] [WRITE FakeSink(f) write failed: boom]") != std::string::npos;
  EXPECT_EQ(failures, 3u);
  EXPECT_EQ(journal.count("g write r"), 3u);
  EXPECT_EQ(journal.count("f write r"), 3u);
}

// The manager flushes a sink when its buffer is due, also when no further
// record comes, and never while it writes; a sink with nothing due is not
// flushed.
TEST_F(SinkManagerTest, SinkIsFlushedWhenItsBufferIsDue) {
  auto [m, err] = make(R"({"buf": {"type": "buffering"}, "plain": {"type": "fake"}})");
  ASSERT_FALSE(err);
  auto in = orvmetric::MakeMetricChan(200);
  m->AddInput(in);
  m->Start();
  // No second record follows until the flush is seen, so only the due time can have caused it.
  in->Send(record("r"));
  waitForEvents("buf flush", 1);
  EXPECT_EQ(journal.count("buf flush"), 1u);
  in->Send(record("r"));
  in->Send(record("r"));
  // The count is a running total: one flush from before plus a single one for the two new records,
  // which share a buffer.
  waitForEvents("buf flush", 2);
  m->Close();
  EXPECT_EQ(journal.count("buf flush"), 2u);
  EXPECT_EQ(journal.count("buf flush before due"), 0u);
  EXPECT_EQ(journal.count("buf flush during write"), 0u);
  EXPECT_EQ(journal.count("plain flush"), 0u);
}

TEST_F(SinkManagerTest, CloseBeforeAnyRecordClosesEverySinkOnce) {
  // Must come before the manager is made, because the ADD SINK entries are logged during creation.
  orvlogger::SetDebug(true);
  auto [m, err] = make(R"({"a": {"type": "fake"}, "b": {"type": "failing"}})");
  ASSERT_FALSE(err);
  m->AddInput(orvmetric::MakeMetricChan(200));
  m->Start();
  // Start enters the worker in the wait group, and Close returns only after it has left again.
  EXPECT_EQ(wg.Count(), 1);
  m->Close();
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"a close", "b close"}));
  std::vector<std::string> debug;
  // Cuts the leading component: "[X] [CLOSE]" becomes "[CLOSE]", the 2 skipping the bracket and
  // the space.
  for (const auto& l : log.Debugs()) debug.push_back(l.substr(l.find(']') + 2));
  EXPECT_EQ(debug, (std::vector<std::string>{"[ADD SINK FakeSink(a) with name 'a']",
                                             "[ADD SINK FakeSink(b) with name 'b']", "[STARTED]", "[CLOSE]", "[DONE]"}));
  m.reset();  // a closed manager's destructor closes nothing again
  EXPECT_EQ(journal.snapshot().size(), 2u);
}

// Close is called without Start, so no worker exists to close the sinks. The count is taken after
// the manager's destructor has run too, and must still be one.
TEST_F(SinkManagerTest, ManagerThatFailsOrNeverStartedClosesItsSinks) {
  {
    auto [m, err] = make(R"({"a": {"type": "fake"}})");
    ASSERT_FALSE(err);
    m->Close();
  }
  EXPECT_EQ(journal.count("a close"), 1u);
}

TEST(AvailableSinks, HasStdout) { EXPECT_EQ(sinks::AvailableSinks().count("stdout"), 1u); }

// A delivery marker among the records is written to no sink: every sink is
// flushed when it comes (after the records before it) and its barrier says
// delivered; one the manager never reached (closed first) says lost.
TEST_F(SinkManagerTest, DeliveryMarkerFlushesEverySinkAndIsNotWritten) {
  auto [m, err] = make(R"({"a": {"type": "buffering"}, "b": {"type": "fake"}})");
  ASSERT_FALSE(err) << err.message();
  auto in = orvmetric::MakeMetricChan(200);
  m->AddInput(in);
  m->Start();
  auto barrier = std::make_shared<orvmetric::DeliveryBarrier>();
  in->Send(record("before"));
  in->Send(orvmetric::MakeDeliveryMarker(barrier));
  in->Send(record("after"));
  // The record behind the marker serves as the signal that the manager has gone past it.
  waitForEvents("b write after", 1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return barrier->Done(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(barrier->Delivered());
  m->Close();
  wg.Wait();
  for (const char* s : {"a", "b"}) {
    const std::string p = std::string(s) + " ";
    std::vector<std::string> writes;
    bool flushedBetween = false;
    for (const auto& e : journal.snapshot()) {
      if (e.rfind(p + "write", 0) == 0) writes.push_back(e);
      // A flush counts only while exactly one write has been seen, which places it after "before"
      // and ahead of "after".
      if (e == p + "flush" && writes.size() == 1) flushedBetween = true;
    }
    EXPECT_EQ(writes, (std::vector<std::string>{p + "write before", p + "write after"})) << "the marker is not written";
    EXPECT_TRUE(flushedBetween) << s << ": the marker flushes the sink";
  }
  // No manager takes part here: the marker is made and dropped at the end of the block, and its
  // destruction alone must settle the barrier as done but not delivered.
  auto unreached = std::make_shared<orvmetric::DeliveryBarrier>();
  {
    auto marker = orvmetric::MakeDeliveryMarker(unreached);
  }
  EXPECT_TRUE(unreached->Done());
  EXPECT_FALSE(unreached->Delivered());
}
