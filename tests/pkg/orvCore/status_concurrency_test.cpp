// Pages are built while components report into their entries and new
// entries come: no race, no torn figure.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orvCore/status.h"

TEST(StatusConcurrency, PagesWhileComponentsReport) {
  orvcore::ResetStatusForTest();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i)
    writers.emplace_back([i, &stop] {
      auto e = orvcore::RegisterStatus(orvcore::StatusKind::kCollector, fmt::format("C{}", i));
      uint64_t n = 0;
      // Begin, AddOut and End run in this order for a whole unit of work, so the readers below
      // meet entries that are half way through one.
      while (!stop.load()) {
        e->Begin();
        e->AddOut();
        e->End();
        if (++n % 64 == 0) e->Error("error " + std::to_string(n));
        if (n % 500 == 0) orvcore::RegisterStatus(orvcore::StatusKind::kSink, fmt::format("S{}", n % 4));
      }
    });
  for (int k = 0; k < 200; ++k) {
    // parse throws on malformed text, so a page torn by a concurrent update fails the test here.
    auto j = nlohmann::json::parse(orvcore::StatusJson());
    EXPECT_TRUE(j.contains("collectors"));
    EXPECT_FALSE(orvcore::StatusMetrics().empty());
    (void)orvcore::Health();
  }
  // The flag must be set before the joins, since the writers loop until they see it and join would
  // otherwise block.
  stop = true;
  for (auto& t : writers) t.join();
  orvcore::ResetStatusForTest();
}
