/*
 * Counts dropped records under a component and a reason and checks the rows, the total and the
 * summary text. The counts are shared by the whole process, so each test resets them first and
 * again at its end.
 */
#include "pkg/orvCore/dropCount.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(DropCount, SumsPerComponentAndReasonInFirstCountedOrder) {
  orv::ResetDroppedCounts();
  EXPECT_EQ(orv::DroppedSummary(), "Dropped records since start: none");
  orv::CountDropped("SinkManager", "shutdown", 10);
  orv::CountDropped("HttpSink(x)", "write failed");
  orv::CountDropped("SinkManager", "shutdown", 5);
  // Adding zero records changes neither the row nor the total.
  orv::CountDropped("HttpSink(x)", "write failed", 0);
  auto rows = orv::DroppedCounts();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].records, 15u);
  EXPECT_EQ(rows[1].records, 1u);
  EXPECT_EQ(orv::DroppedTotal(), 16u);
  EXPECT_EQ(orv::DroppedSummary(), "Dropped records since start: 16 (SinkManager shutdown: 15, HttpSink(x) write failed: 1)");
  orv::ResetDroppedCounts();
}

TEST(DropCount, CountsFromManyThreadsAddUp) {
  orv::ResetDroppedCounts();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([] {
      // Each thread feeds both rows; 4 x 1000 calls must give 4000.
      for (int k = 0; k < 1000; ++k) orv::CountDropped("R", k % 2 ? "a" : "b");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(orv::DroppedTotal(), 4000u);
  orv::ResetDroppedCounts();
}
