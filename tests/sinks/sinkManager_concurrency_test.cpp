#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "pkg/orvLogger/orvLogger.h"
#include "sinks/fakeSink.h"
#include "sinks/sinkManager.h"
#include "support/testProcess.h"
#include "support/harness.h"

namespace {

orvmetric::OrvMetricPtr record(int i) {
  return orvmetric::New("r" + std::to_string(i), {}, {}, {{"value", 1.0}}, orv::FromUnix(1)).value;
}

template <class F>
bool waitFor(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace

// Close while the input queue is full and a Write is in progress: the worker
// finishes the burst, writes what the router had handed over (it has
// stopped, so no more comes), then closes every sink on its own thread,
// never during a Write, and only then does Close return.
TEST(SinkManagerConcurrency, CloseDuringBurstWritesWhatWasQueuedThenCloses) {
  harness::LogCapture log;
  testsupport::TempDir dir;
  std::ofstream(dir.file("sinks.json")) << R"({"a": {"type": "fake"}, "b": {"type": "fake"}})";
  sinktest::Journal journal;
  auto registry = sinktest::Registry(&journal);
  orvchan::WaitGroup wg;
  auto [m, err] = sinks::NewSinkManager(&wg, dir.file("sinks.json"), registry);
  ASSERT_FALSE(err);
  auto in = orvmetric::MakeMetricChan(200);
  m->AddInput(in);
  journal.hold = true;
  m->Start();
  in->Send(record(0));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lk(journal.mu);
    return journal.waiting == 1;
  }));
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(in->TrySend(record(i)));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    m->Close();
    closed = true;
  });
  // Close waits for the worker, which waits in Write.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed);
  journal.release();
  closer.join();
  wg.Wait();
  auto events = journal.snapshot();
  size_t writesA = journal.count("a close") ? 0 : 0;
  for (const auto& e : events) writesA += e.rfind("a write ", 0) == 0;
  EXPECT_EQ(writesA, 201u);
  EXPECT_EQ(journal.count("a close"), 1u);
  EXPECT_EQ(journal.count("b close"), 1u);
  // Closing comes after the last write.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "a close");
  EXPECT_EQ(events.back(), "b close");
  for (const auto& e : events) {
    EXPECT_EQ(e.find("after close"), std::string::npos) << e;
    EXPECT_EQ(e.find("during write"), std::string::npos) << e;
    EXPECT_EQ(e.find("concurrent"), std::string::npos) << e;
  }
  log.Stop();
}

// Producers flood the manager while it is closed at a random moment: no lost
// handshake, no deadlock, every sink closed once.
TEST(SinkManagerConcurrency, FloodAndClose) {
  harness::LogCapture log;
  testsupport::TempDir dir;
  std::ofstream(dir.file("sinks.json")) << R"({"a": {"type": "fake"}, "b": {"type": "failing"}})";
  for (int round = 0; round < 20; ++round) {
    sinktest::Journal journal;
    auto registry = sinktest::Registry(&journal);
    orvchan::WaitGroup wg;
    auto [m, err] = sinks::NewSinkManager(&wg, dir.file("sinks.json"), registry);
    ASSERT_FALSE(err);
    auto in = orvmetric::MakeMetricChan(200);
    m->AddInput(in);
    m->Start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; !stop && i < 100000; ++i) in->TrySend(record(p * 1000000 + i));
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    m->Close();
    stop = true;
    for (auto& t : producers) t.join();
    wg.Wait();
    EXPECT_EQ(journal.count("a close"), 1u);
    EXPECT_EQ(journal.count("b close"), 1u);
    EXPECT_EQ(journal.count("a write after close"), 0u);
  }
  log.Stop();
}
