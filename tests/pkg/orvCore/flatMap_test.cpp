#include "pkg/orvCore/flatMap.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> keys(const orvcore::StringMap& m) {
  std::vector<std::string> k;
  for (const auto& [key, v] : m) k.push_back(key);
  return k;
}

}  // namespace

// Growing past the entries kept inside the map, shrinking, copying and
// moving at each size keep the order and the values; long values too.
TEST(FlatMap, InlineAndHeapStorageAgree) {
  const std::string longValue(100, 'v');
  for (int n : {0, 1, 3, 4, 5, 9, 40}) {
    orvcore::StringMap m;
    for (int i = n - 1; i >= 0; --i) m.set(fmt::format("k{}", 100 + i), i % 2 ? longValue : std::to_string(i));
    ASSERT_EQ(m.size(), static_cast<size_t>(n));
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) want.push_back("k" + std::to_string(100 + i));
    EXPECT_EQ(keys(m), want) << n;

    orvcore::StringMap copy = m;
    EXPECT_TRUE(copy == m) << n;
    orvcore::StringMap moved = std::move(copy);
    EXPECT_TRUE(moved == m) << n;
    EXPECT_TRUE(copy.empty()) << n;
    copy = moved;  // assignment into a moved-from map
    EXPECT_TRUE(copy == m) << n;
    moved = std::move(copy);
    EXPECT_TRUE(moved == m) << n;

    for (int i = 0; i < n; i += 2) EXPECT_TRUE(moved.erase("k" + std::to_string(100 + i)));
    EXPECT_EQ(moved.size(), static_cast<size_t>(n / 2));
    for (const auto& [k, v] : moved) EXPECT_EQ(v, longValue) << k;
  }
}

// A key that points into the map's own entries stays valid while the map
// grows out of its inline room.
TEST(FlatMap, SetWithOwnKeyWhileGrowing) {
  orvcore::StringMap m{{"ba", "1"}, {"c", "2"}, {"d", "3"}, {"e", "4"}};
  m.set(std::string_view(m.begin()->first).substr(0, 1), "x");
  EXPECT_EQ(keys(m), (std::vector<std::string>{"b", "ba", "c", "d", "e"}));
  EXPECT_EQ(*m.find("b"), "x");
}

// Many entries in random order: one sort, the last of equal keys counts.
TEST(FlatMap, AssignSortsAndKeepsTheLastOfEqualKeys) {
  std::vector<orvcore::StringMap::value_type> in;
  const int n = 200000;
  for (int i = 0; i < n; ++i) in.emplace_back(fmt::format("t{}", (i * 7919) % n), std::to_string(i));
  in.emplace_back("t5", "last");
  orvcore::StringMap m;
  m.set("old", "gone");
  m.Assign(std::move(in));
  ASSERT_EQ(m.size(), static_cast<size_t>(n));
  EXPECT_EQ(m.find("old"), nullptr);
  EXPECT_EQ(*m.find("t5"), "last");
  EXPECT_TRUE(std::is_sorted(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
}
