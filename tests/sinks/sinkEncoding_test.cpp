/*
 * Encodes single records as line protocol and compares the encoder's bytes with the exact text
 * expected. Each call is given the record, the list of meta keys to turn into tags and a scratch
 * vector that the caller owns and passes again for the next record. The first test covers where
 * the meta tags land among the record's own tags, the second what a refused record leaves behind
 * in an encoder that is used further.
 */
#include "sinks/sinkEncoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// All nine digits below the second are non-zero, so a timestamp cut to a coarser unit would not
// match the expected lines.
const orvcore::Time kT = orvcore::FromUnixNano(1700000000123456789LL);

// The meta values named by the sink join the record's sorted tags in their
// own sorted place, whatever the list's order.
TEST(EncodeRecordLine, MetaTagsMergedInKeyOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> metaKeys;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"no meta keys", {}, "m,host=n1,type=node v=1 1700000000123456789\n"},
      {"before all", {"a"}, "m,a=A,host=n1,type=node v=1 1700000000123456789\n"},
      {"between", {"lvl"}, "m,host=n1,lvl=L,type=node v=1 1700000000123456789\n"},
      {"after all, list unsorted", {"z", "unit", "a"}, "m,a=A,host=n1,type=node,unit=U,z=Z v=1 1700000000123456789\n"},
      {"absent meta key skipped", {"missing", "unit"}, "m,host=n1,type=node,unit=U v=1 1700000000123456789\n"},
  };
  // The tags are given as type, host while every expected line has host first, so the result can't
  // depend on the order in which they were written here.
  const auto m = orvmetric::New("m", orvmetric::TagMap{{"type", "node"}, {"host", "n1"}},
                                orvmetric::MetaMap{{"a", "A"}, {"lvl", "L"}, {"unit", "U"}, {"z", "Z"}},
                                orvmetric::FieldMap{{"v", orvmetric::FieldValue(1.0)}}, kT)
                     .value;
  // Shared by all cases on purpose: pairs left over from one case must not show up in the line of
  // the next.
  std::vector<std::pair<std::string_view, std::string_view>> scratch;
  for (const auto& c : cases) {
    lineprotocol::Encoder e;
    EXPECT_FALSE(sinks::EncodeRecordLine(e, *m, c.metaKeys, scratch)) << c.name;
    EXPECT_EQ(e.Bytes(), c.want) << c.name;
  }
}

// A meta key that is also a tag key gives two tags of one key: the record
// fails, the lines before it stay and the encoder goes on.
TEST(EncodeRecordLine, MetaKeyEqualToTagKeyFailsOnlyThatRecord) {
  const auto ok = orvmetric::New("m", orvmetric::TagMap{{"host", "n1"}}, orvmetric::MetaMap{},
                                 orvmetric::FieldMap{{"v", orvmetric::FieldValue(int64_t{2})}}, kT)
                      .value;
  const auto clash = orvmetric::New("m", orvmetric::TagMap{{"host", "n1"}, {"unit", "tag"}},
                                    orvmetric::MetaMap{{"unit", "meta"}},
                                    orvmetric::FieldMap{{"v", orvmetric::FieldValue(1.0)}}, kT)
                         .value;
  const std::vector<std::string> metaKeys = {"unit"};
  std::vector<std::pair<std::string_view, std::string_view>> scratch;
  lineprotocol::Encoder e;
  EXPECT_FALSE(sinks::EncodeRecordLine(e, *ok, metaKeys, scratch));
  const orvcore::Error err = sinks::EncodeRecordLine(e, *clash, metaKeys, scratch);
  // The message is read next, so a record that was wrongly accepted ends the test here.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Encoding failed: tag key \"unit\" out of order (previous key \"unit\")");
  // The error belongs to the call alone; were it kept in the encoder, the good record that follows
  // could not be relied on to encode.
  EXPECT_FALSE(e.Err());
  EXPECT_FALSE(sinks::EncodeRecordLine(e, *ok, metaKeys, scratch));
  EXPECT_EQ(e.Bytes(), "m,host=n1 v=2i 1700000000123456789\nm,host=n1 v=2i 1700000000123456789\n");
}

}  // namespace
