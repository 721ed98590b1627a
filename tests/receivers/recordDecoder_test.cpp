// The record decoder's maps of tags and fields: whatever the order and
// count of a line's keys, the record holds them sorted, and of a key given
// twice the last value counts (below and above the count where the decoder
// stops inserting one by one).

#include "receivers/recordDecoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<orvmetric::OrvMetricPtr> decode(const std::string& body, receivers::RecordDecoderOptions o = {}) {
  std::vector<orvmetric::OrvMetricPtr> out;
  orvmetric::MetaMap meta;
  receivers::RecordDecoder dec(meta, o, [&out](std::vector<orvmetric::OrvMetricPtr>& b) {
    out.insert(out.end(), b.begin(), b.end());
    return true;
  });
  EXPECT_TRUE(dec.Push(body) && dec.Finish()) << dec.Failure().Message("decode", " time");
  return out;
}

TEST(RecordDecoder, KeysSortedAndTheLastOfTwiceGivenKeysCounts) {
  for (int n : {3, 16, 17, 40, 3000}) {
    std::string line = "m";
    for (int i = n - 1; i >= 0; --i) line += ",t" + std::to_string(10000 + i) + "=first";
    line += ",t10000=last,t" + std::to_string(10000 + n - 1) + "=last ";
    for (int i = n - 1; i >= 0; --i) line += fmt::format("f{}=1i,", 10000 + i);
    line += "f10000=2i\n";
    receivers::RecordDecoderOptions o;
    o.maxTags = o.maxFields = 0;
    auto got = decode(line, o);
    ASSERT_EQ(got.size(), 1u) << n;
    const auto& tags = got[0]->Tags();
    ASSERT_EQ(tags.size(), static_cast<size_t>(n)) << n;
    std::string prev;
    for (const auto& [k, v] : tags) {
      EXPECT_LT(prev, k) << n;
      prev = k;
      const bool last = k == "t10000" || k == fmt::format("t{}", 10000 + n - 1);
      EXPECT_EQ(v, last ? "last" : "first") << n << " " << k;
    }
    EXPECT_EQ(got[0]->Fields().size(), static_cast<size_t>(n)) << n;
    EXPECT_EQ(got[0]->GetField("f10000").first, orvmetric::FieldValue(int64_t(2))) << n;
    EXPECT_EQ(got[0]->GetField("f10001").first, orvmetric::FieldValue(int64_t(1))) << n;
  }
}

}  // namespace
