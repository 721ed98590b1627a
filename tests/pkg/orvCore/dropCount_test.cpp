/*
 * Checks the process-wide count of lost records, kept per component and reason. As the tests share
 * it, each one resets it before and after its own counting.
 */
#include "pkg/orvCore/dropCount.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(DropCount, SumsPerComponentAndReasonInFirstCountedOrder) {
  orvcore::ResetDroppedCounts();
  EXPECT_EQ(orvcore::DroppedSummary(), "Dropped records since start: none");
  orvcore::CountDropped("SinkManager", "shutdown", 10);
  orvcore::CountDropped("HttpSink(x)", "write failed");
  orvcore::CountDropped("SinkManager", "shutdown", 5);
  // Adding zero leaves the row at 1. The two "shutdown" calls share one row: 10 + 5 = 15, and 15 +
  // 1 = 16 in total.
  orvcore::CountDropped("HttpSink(x)", "write failed", 0);
  auto rows = orvcore::DroppedCounts();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].records, 15u);
  EXPECT_EQ(rows[1].records, 1u);
  EXPECT_EQ(orvcore::DroppedTotal(), 16u);
  EXPECT_EQ(orvcore::DroppedSummary(), "Dropped records since start: 16 (SinkManager shutdown: 15, HttpSink(x) write failed: 1)");
  orvcore::ResetDroppedCounts();
}

TEST(DropCount, CountsFromManyThreadsAddUp) {
  orvcore::ResetDroppedCounts();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([] {
      // All threads hit the same two rows, so a lost update would show as less than 4 * 1000.
      for (int k = 0; k < 1000; ++k) orvcore::CountDropped("R", k % 2 ? "a" : "b");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(orvcore::DroppedTotal(), 4000u);
  orvcore::ResetDroppedCounts();
}
