/*
 * Compares the line protocol text made from a metric with the expected text, byte for byte. New
 * builds the metric from name, tags, meta, fields and time; RecordLine then returns its line, or
 * an empty string when nothing can be written, while AppendRecordLine adds the line to the
 * caller's buffer and reports a refusal as an error. The first test runs a table of short records,
 * the second brings in long names and texts and also watches what the buffer held before.
 */
#include "pkg/lineprotocol/recordLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

using namespace orvmetric;
using lineprotocol::AppendRecordLine;
using lineprotocol::RecordLine;

namespace {
// An odd nanosecond count of this size has no exact double, so a detour through floating point
// would change the digits the lines expect.
const orvcore::Time kT = orvcore::FromUnixNano(1700000000123456789);
}

TEST(RecordLine, Forms) {
  struct Case {
    const char* what;
    std::string name;
    TagMap tags;
    MetaMap meta;
    FieldMap fields;
    orvcore::Time t;
    // Meta keys to write as tags. With true, meta unit=MB takes the place of tag unit=B; with
    // false, or without an entry, the meta value stays out.
    MetaAsTags mat;
    std::string line;
  } cases[] = {
      {"typical", "cpu_load", {{"type", "node"}, {"hostname", "node01"}}, {}, {{"value", Value(0.5)}}, kT, {},
       "cpu_load,hostname=node01,type=node value=0.5 1700000000123456789\n"},
      {"no tags, no comma", "m", {}, {}, {{"value", Value(int64_t{-4})}}, kT, {},
       "m value=-4i 1700000000123456789\n"},
      {"no time stamp", "m", {{"a", "b"}}, {}, {{"value", Value(uint64_t{3})}}, orvcore::Time{}, {}, "m,a=b value=3u\n"},
      {"escapes", "a b,c", {{"k=1", "v 2,x"}}, {}, {{"f x", Value(std::string("say \"hi\" \\o/"))}}, orvcore::Time{}, {},
       "a\\ b\\,c,k\\=1=v\\ 2\\,x f\\ x=\"say \\\"hi\\\" \\\\o/\"\n"},
      {"backslashes doubled only where they would read as an escape", "c\\d", {{"k", "a\\ b"}, {"p", "x\\y"}}, {},
       {{"value", Value(true)}}, orvcore::Time{}, {}, "c\\d,k=a\\\\\\ b,p=x\\y value=true\n"},
      {"tags and fields line protocol cannot carry are left out", "m",
       {{"t", "a\nb"}, {"e", ""}, {"z", "tail\\"}, {"ok", "1"}}, {},
       {{"value", Value(1.0)}, {"bad\x01", Value(2.0)}, {"nan", Value(std::nan(""))}}, orvcore::Time{}, {},
       "m,ok=1 value=1\n"},
      {"a name line protocol cannot carry: nothing", "m\tn", {}, {}, {{"value", Value(1.0)}}, kT, {}, ""},
      {"no field left: nothing", "m", {{"a", "b"}}, {}, {{"inf", Value(HUGE_VAL)}}, kT, {}, ""},
      {"meta replaces tag in place", "m", {{"a", "1"}, {"unit", "B"}, {"z", "2"}}, {{"unit", "MB"}},
       {{"value", Value(1e6)}}, orvcore::Time{}, {{"unit", true}}, "m,a=1,unit=MB,z=2 value=1e+06\n"},
      {"meta not named stays out", "m", {{"a", "1"}}, {{"unit", "MB"}}, {{"value", Value(1.0)}}, orvcore::Time{},
       {{"unit", false}}, "m,a=1 value=1\n"},
      {"meta appended after tags", "m", {{"z", "1"}}, {{"unit", "MB"}}, {{"value", Value(1.0)}}, orvcore::Time{},
       {{"unit", true}}, "m,z=1,unit=MB value=1\n"},
      {"fields sorted", "m", {}, {}, {{"b", Value(2.0)}, {"a", Value(1.0)}}, orvcore::Time{}, {}, "m a=1,b=2\n"},
  };
  for (auto& c : cases) {
    auto [m, err] = New(c.name, c.tags, c.meta, c.fields, c.t);
    EXPECT_EQ(RecordLine(*m, c.mat), c.line) << c.what;
  }
}

// Long lines take another path than short ones: the same forms, appended
// after what the buffer holds, and a failure leaves the buffer as it was.
TEST(AppendRecordLine, LongLinesAppendAndFailuresLeaveTheBufferAlone) {
  const std::string text(3000, 'x');
  const std::string longName(1500, 'n');
  std::string out = "before\n";
  auto [m, err] = New("m", {{"t", "a b"}}, {}, {{"s", Value(text)}}, kT);
  EXPECT_FALSE(AppendRecordLine(out, *m, {}));
  EXPECT_EQ(out, "before\nm,t=a\\ b s=\"" + text + "\" 1700000000123456789\n");
  // Both refusals meet long and short names: a leading '#' makes 1501 bytes, the name with a tab
  // is short but comes with a 3000-byte text, and NaN is the sole field under 1500 bytes and under
  // one.
  for (const auto& [name, fields, want] :
       {std::tuple<std::string, FieldMap, std::string>{"#" + longName, {{"v", Value(1.0)}}, "invalid name"},
        {"a\tb", {{"s", Value(text)}}, "invalid name"},
        {longName, {{"nan", Value(std::nan(""))}}, "no serializable fields"},
        {"m", {{"nan", Value(std::nan(""))}}, "no serializable fields"}}) {
    auto [bad, e] = New(name, {}, {}, fields, kT);
    std::string kept = "kept";
    const orvcore::Error fail = AppendRecordLine(kept, *bad, {});
    ASSERT_TRUE(fail);
    // Only the start of the message is compared, so details may follow it.
    EXPECT_EQ(fail.message().substr(0, want.size()), want);
    EXPECT_EQ(kept, "kept");
  }
  auto [big, e2] = New(longName, {}, {}, {{"v", Value(2.5)}}, orvcore::Time{});
  EXPECT_EQ(RecordLine(*big, {}), longName + " v=2.5\n");
}
