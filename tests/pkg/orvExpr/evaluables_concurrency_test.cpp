// The store of compiled conditions is shared by the router's forwarding
// thread and the hardware-counter collector; compiled programs are evaluated
// concurrently without a lock.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orvExpr/orvExprLibrary.h"
#include "pkg/orvMetric/orvMetric.h"

using namespace orvexpr;

TEST(EvaluablesConcurrencyTest, ManyThreadsCompileAndEvaluateTheSameTexts) {
  auto [m, e] = orvmetric::New("cpu_load", {{"type", "node"}}, {}, {{"value", 3.0}}, orvcore::Time());
  std::vector<std::string> conds;
  for (int i = 0; i < 20; ++i) conds.push_back("value > " + std::to_string(i) + " && type == 'node'");
  size_t before = EvaluablesSize();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::map<std::string, double, std::less<>> fv{{"x", double(t)}};
      for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < conds.size(); ++i) {
          // A copy each time too: the store is keyed by text, not by address.
          std::string c = round % 2 ? conds[i] : std::string(conds[i]);
          auto [b, err] = EvalBoolCondition(c, orvexpr::MetricVariables(*m));
          if (err || b != (3.0 > double(i))) ++wrong;
        }
        auto [v, err] = EvalFloat64Condition("x * 2", fv);
        if (err || v != 2.0 * t) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(EvaluablesSize(), before + conds.size() + 1);
}
