#include <gtest/gtest.h>

#include <atomic>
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
        orv::Error err = orvexec::Run("cat", {}, res, o);
        if (err || res.out != o.stdinData) bad.fetch_add(1);
        // A slow sibling must not hold up a quick one: with a leaked pipe
        // this would wait for the sleep.
        if (t == 0 && r % 5 == 0) {
          orvexec::Options slow;
          slow.timeout = std::chrono::seconds(10);
          orvexec::Run("sleep", {"0.2"}, res, slow);
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
