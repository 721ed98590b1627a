#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orvExec/orvExec.h"

namespace {

// Collectors run their tools from parallel reads. A pipe end inherited by a
// child spawned on another thread would keep that pipe open, and the reader
// of the first child would wait for end of file until the second child ends.
TEST(OrvExecConcurrency, ParallelRunsKeepTheirPipesApart) {
  constexpr int kThreads = 8, kRounds = 20;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, &bad] {
      for (int r = 0; r < kRounds; ++r) {
        orvexec::Options o;
        o.stdinData = std::string(100000 + t * 1000 + r, static_cast<char>('a' + t));
        orvexec::Result res;
        orvcore::Error err = orvexec::Run("cat", {}, res, o);
        if (err || res.out != o.stdinData) bad.fetch_add(1);
        // A slow sibling must not hold up a quick one: with a leaked pipe
        // this would wait for the sleep.
        if (t == 0 && r % 5 == 0) {
          orvexec::Options slow;
          slow.timeout = std::chrono::seconds(10);
          (void)orvexec::Run("sleep", {"0.2"}, res, slow);
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace

namespace {

// A component's Close kills its runs from another thread while they poll,
// spawn or wait; runs of another group go on untouched.
TEST(OrvExecConcurrency, KillAllFromAnotherThreadEndsOnlyTheGroupsRuns) {
  orvexec::RunGroup closing, other;
  std::atomic<int> killed{0}, otherOk{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      orvexec::Options o;
      o.group = &closing;
      orvexec::Result res;
      // The kill may hit a spawn, a poll or the refusal of the start.
      (void)orvexec::Run("sleep", {"30"}, res, o);
      if (res.killed || !res.started) killed.fetch_add(1);
    });
  std::thread bystander([&] {
    orvexec::Options o;
    o.group = &other;
    orvexec::Result res;
    if (!orvexec::Run("sh", {"-c", "sleep 1; echo ok"}, res, o) && res.out == "ok\n") otherOk.fetch_add(1);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (orvexec::LiveChildren() < 5 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  closing.KillAll();
  for (auto& th : ts) th.join();
  bystander.join();
  EXPECT_EQ(killed.load(), 4);
  EXPECT_EQ(otherOk.load(), 1);
}

}  // namespace
