// The LIKWID collector's dedicated thread: calls from many threads, the
// shutdown while a cycle runs, and Close racing Read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "collectors/likwidMetric.h"
#include "collectors/likwidRunner.h"
#include "collectors/likwidTestUtil.h"
#include "pkg/orvTopology/orvTopology.h"
#include "support/harness.h"
#include "support/sysfsTopology.h"
#include "support/configEntry.h"

namespace {

const std::string kFake = std::string(ORV_TEST_BIN_DIR) + "/fakelibs/fakelikwid.so";

// Eight threads hammer one Runner. `running` goes up on entry and down on exit, so a callable that
// finds it nonzero has met another one still at work, and that is counted as an overlap.
TEST(LikwidRunner, CallsFromManyThreadsRunOneAtATimeOnOneThread) {
  collectors::likwid::Runner r;
  std::atomic<int> running{0}, overlaps{0}, ran{0};
  std::atomic<pid_t> seen{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        EXPECT_TRUE(r.Call([&] {
          if (running.fetch_add(1) != 0) overlaps++;
          pid_t expected = 0;
          // The first callable stores its thread id in `seen`. For later ones the exchange fails
          // and loads the stored id into `expected`, which must then equal their own.
          if (!seen.compare_exchange_strong(expected, ::gettid())) {
            EXPECT_EQ(expected, ::gettid());
          }
          ran++;
          running.fetch_sub(1);
        }));
      }
    });
  for (auto& t : callers) t.join();
  // 8 threads times 200 calls: none may be lost or run twice.
  EXPECT_EQ(ran.load(), 1600);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(seen.load(), r.Tid());
  r.Terminate();
  // After Terminate a call is refused with false instead of waiting for a thread that has ended.
  EXPECT_FALSE(r.Call([] {}));
}

TEST(LikwidRunner, TerminateWhileCallsArriveRunsEveryAcceptedCall) {
  for (int round = 0; round < 20; ++round) {
    collectors::likwid::Runner r;
    std::atomic<int> accepted{0}, ran{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&] {
        for (int k = 0; k < 50; ++k)
          if (r.Call([&] { ran++; })) accepted++;
      });
    // Terminate runs while the callers are still looping, so anything from 0 to 200 calls may be
    // accepted. The 20 rounds vary where it falls.
    r.Terminate();
    for (auto& t : callers) t.join();
    // True from Call must mean that the callable ran, and false that it did not, so the two counts
    // agree whatever the timing.
    EXPECT_EQ(ran.load(), accepted.load());
  }
}

class LikwidShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteCpuTopology(dir.file("root"), {.sockets = 2, .coresPerSocket = 2, .threadsPerCore = 2});
    likwidtest::Put(testsupport::CpuDir(dir.file("root"), 0) + "/cpufreq/bios_limit", "2400000\n");
    // The files must be in place before the root is switched, and the topology is reloaded only
    // after that, or it would still describe the previous root.
    root.Switch(dir.file("root"));
    orvtopology::Reload();
    fake.setSocketFirst(0, 0);
    fake.setSocketFirst(1, 2);
  }
  void TearDown() override {
    root.Switch("");
    orvtopology::Reload();
  }
  std::string config() const {
    // The global metric adds values from both sets, so it needs a cycle that measured both.
    return R"({"liblikwid_path": ")" + kFake + R"(", "lockfile_path": "",
      "eventsets": [{"events": {"A": "EV_10"}, "metrics": [{"name": "a", "calc": "A", "type": "hwthread", "publish": true}]},
                    {"events": {"B": "EV_2"}, "metrics": [{"name": "b", "calc": "B", "type": "hwthread", "publish": true}]}],
      "globalmetrics": [{"name": "g", "calc": "a+b", "type": "node", "publish": true}]})";
  }

  harness::TempDir dir;
  harness::FixtureRoot root{""};
  harness::LogCapture log;
  likwidtest::Fake fake{kFake};
};

// The manager's worker reads on every tick while the shutdown handler's
// Close comes at any moment: Close waits for the running measurement, no
// counter call follows it, and the records of a finished cycle are whole.
TEST_F(LikwidShutdown, CloseDuringReadsLetsTheMeasurementFinish) {
  for (int round = 0; round < 10; ++round) {
    collectors::LikwidCollector c;
    ASSERT_FALSE(c.Init(support::Entry(config())));
    fake.reset();
    auto q = harness::Queue();
    std::atomic<int> cycles{0};
    std::thread worker([&] {
      // The second condition guarantees one Read even if Close wins the race. The cap of 1000
      // cycles below keeps a Close that never takes effect from hanging the test.
      while (c.Initialized() || cycles.load() == 0) {
        c.Read(std::chrono::milliseconds(1), q);
        cycles++;
        if (cycles.load() > 1000) break;
      }
    });
    while (cycles.load() < 1 + round % 3) std::this_thread::yield();
    // Called after at least 1, 2 or 3 cycles, depending on the round, while the worker goes on
    // reading.
    c.Close();
    // Taken before the join, so a library call made by a late Read would show up as a longer list
    // afterwards.
    const size_t callsAtClose = fake.Log().size();
    worker.join();
    std::vector<std::string> calls = fake.Calls();
    EXPECT_EQ(calls.size(), callsAtClose) << "a LIKWID call after Close returned";
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "topology_finalize()");
    // Every measurement that started was finalised.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "perfmon_init(8:0,1,2,3,4,5,6,7)"),
              std::count(calls.begin(), calls.end(), "perfmon_finalize()"));
    EXPECT_TRUE(log.Errors().empty()) << log.Errors()[0];
    auto recs = harness::Drain(q);
    // Metric a gives one record for each of the 8 hardware threads, so a remainder would mean that
    // a cycle was cut in the middle.
    EXPECT_EQ(harness::Select(recs, "a").size() % 8, 0u);
    EXPECT_GE(harness::Select(recs, "a").size(), 8u);
  }
}

}  // namespace
