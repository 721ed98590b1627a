/*
 * Pins down the exact text that two line protocol encoders write and how they fail. Encoder builds
 * a line in its own buffer from separate calls in a fixed order, StartLine, AddTag, AddField,
 * EndLine; it is strict, drops a bad line whole and remembers the first error. RecordEncoder takes
 * a whole Point and appends to a string of the caller; it leaves out tags and floats it cannot
 * write, and splits a long record into lines within a byte limit. The helpers encodeLine and point
 * feed them, and the tests compare whole outputs, so damage to neighbouring lines shows as well.
 */
#include "pkg/lineprotocol/encoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using lineprotocol::Encoder;
using lineprotocol::Precision;
using lineprotocol::RecordEncoder;
using orvmetric::FieldValue;

namespace {

// Has digits other than zero below the second and below the millisecond, so each cut to a coarser
// precision shows in the output.
const orvcore::Time kT = orvcore::FromUnixNano(1700000000123456789LL);

struct Tag {
  std::string k, v;
};
struct Field {
  std::string k;
  FieldValue v;
};

// Encodes one line; returns the buffer (complete lines only) and the error.
std::pair<std::string, std::string> encodeLine(Encoder& e, const std::string& m, const std::vector<Tag>& tags,
                                               const std::vector<Field>& fields, orvcore::Time t) {
  // None of these calls is checked on its own. A failure is kept inside the encoder and read
  // through Err after EndLine, so a bad tag does not stop the fields from being added.
  e.StartLine(m);
  for (const auto& tg : tags) e.AddTag(tg.k, tg.v);
  for (const auto& f : fields) e.AddField(f.k, f.v);
  e.EndLine(t);
  // Bytes covers the finished lines since the last Reset or SwapBuffer, not just this one, and Err
  // may stem from an earlier line. The text is copied because the encoder goes on using its
  // buffer.
  return {std::string(e.Bytes()), e.Err() ? e.Err().message() : ""};
}

}  // namespace

TEST(Encoder, LinesAndValueForms) {
  struct Case {
    std::string name;
    std::string m;
    std::vector<Tag> tags;
    std::vector<Field> fields;
    orvcore::Time t;
    std::string want;
  };
  // A zero Time writes no time stamp. Integers carry the suffix i or u, floats none. An equals
  // sign is escaped in tags and field keys but not in a measurement. Without the C++ quoting, a\,b
  // becomes a\\\,b: the backslash is doubled as it stands before a special byte, then the comma
  // gets its own. Floats change form with size: 123456 stays plain while 1e6 turns into 1e+06, and
  // 0.0001 stays while 0.00001 turns into 1e-05.
  const std::vector<Case> cases = {
      {"record example", "cpu_load", {{"hostname", "node01"}, {"type", "node"}}, {{"value", 0.5}}, kT,
       "cpu_load,hostname=node01,type=node value=0.5 1700000000123456789\n"},
      {"no tags no time", "m", {}, {{"value", 1.0}}, orvcore::Time{}, "m value=1\n"},
      {"signed", "m", {}, {{"v", int64_t{-5}}}, orvcore::Time{}, "m v=-5i\n"},
      {"int64 extremes", "m", {}, {{"a", std::numeric_limits<int64_t>::min()}, {"b", std::numeric_limits<int64_t>::max()}},
       orvcore::Time{}, "m a=-9223372036854775808i,b=9223372036854775807i\n"},
      {"unsigned max", "m", {}, {{"v", std::numeric_limits<uint64_t>::max()}}, orvcore::Time{},
       "m v=18446744073709551615u\n"},
      {"bools", "m", {}, {{"a", true}, {"b", false}}, orvcore::Time{}, "m a=true,b=false\n"},
      {"text", "m", {}, {{"s", std::string("say \"hi\" \\ ok")}}, orvcore::Time{}, "m s=\"say \\\"hi\\\" \\\\ ok\"\n"},
      {"text with line feed and empty", "m", {}, {{"s", std::string("a\nb")}, {"e", std::string()}}, orvcore::Time{},
       "m s=\"a\nb\",e=\"\"\n"},
      {"float forms", "m", {},
       {{"a", 1e6}, {"b", 1234567.0}, {"c", 123456.0}, {"d", 0.0001}, {"e", 0.00001}, {"f", -0.0}, {"g", 0.1 + 0.2},
        {"h", 5e-324}, {"i", 1.7976931348623157e308}},
       orvcore::Time{}, "m a=1e+06,b=1.234567e+06,c=123456,d=0.0001,e=1e-05,f=-0,g=0.30000000000000004,h=5e-324,"
                    "i=1.7976931348623157e+308\n"},
      {"measurement escapes", "my meas,x=y", {}, {{"v", 1.0}}, orvcore::Time{}, "my\\ meas\\,x=y v=1\n"},
      {"key escapes", "m", {{"a b", "c,d=e"}}, {{"f=g h", 1.0}}, orvcore::Time{}, "m,a\\ b=c\\,d\\=e f\\=g\\ h=1\n"},
      {"plain backslash stays single", "a\\b", {{"k\\x", "v\\y"}}, {{"f\\z", 1.0}}, orvcore::Time{},
       "a\\b,k\\x=v\\y f\\z=1\n"},
      {"backslash before special is doubled", "a\\,b", {{"k", "v\\\\w"}}, {{"f\\=", int64_t{1}}}, orvcore::Time{},
       "a\\\\\\,b,k=v\\\\\\w f\\\\\\==1i\n"},
      {"utf-8 names", "temp\xc2\xb0", {{"ort", "K\xc3\xb6ln"}}, {{"v", 1.0}}, orvcore::Time{},
       "temp\xc2\xb0,ort=K\xc3\xb6ln v=1\n"},
      {"negative time", "m", {}, {{"v", 1.0}}, orvcore::FromUnixNano(-1000), "m v=1 -1000\n"},
  };
  for (const auto& c : cases) {
    // Lines and errors pile up in an encoder, so each case gets a new one.
    Encoder e;
    auto [out, err] = encodeLine(e, c.m, c.tags, c.fields, c.t);
    EXPECT_EQ(err, "") << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(Encoder, PrecisionTruncatesTimeStamp) {
  Encoder e;
  e.SetPrecision(Precision::Second);
  EXPECT_EQ(encodeLine(e, "m", {}, {{"v", 1.0}}, kT).first, "m v=1 1700000000\n");
  // Without the Reset the first line would still be in Bytes, and the next comparison would see
  // both.
  e.Reset();
  e.SetPrecision(Precision::Millisecond);
  EXPECT_EQ(encodeLine(e, "m", {}, {{"v", 1.0}}, kT).first, "m v=1 1700000000123\n");
}

// Each bad line is removed whole; the line before it and the line after it
// are unaffected, and the first error is kept until cleared.
TEST(Encoder, FailedLineIsRemovedAndReported) {
  struct Case {
    std::string name;
    std::string m;
    std::vector<Tag> tags;
    std::vector<Field> fields;
    std::string wantErr;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Tag keys must rise strictly, so a repeated key is reported as out of order with itself as the
  // previous key. FieldValue can hold kinds that the encoder refuses, such as the float 1.5f or no
  // value at all. A line without fields can be noticed only when it is ended.
  const std::vector<Case> cases = {
      {"empty measurement", "", {}, {{"v", 1.0}}, "invalid measurement \"\""},
      {"measurement with line feed", "a\nb", {}, {{"v", 1.0}}, "invalid measurement \"a\\nb\""},
      {"measurement with tab", "a\tb", {}, {{"v", 1.0}}, "invalid measurement \"a\\tb\""},
      {"measurement ends in backslash", "ab\\", {}, {{"v", 1.0}}, "invalid measurement \"ab\\\\\""},
      {"measurement not utf-8", "a\xff", {}, {{"v", 1.0}}, "invalid measurement \"a\\xff\""},
      {"measurement with C1 control", "a\xc2\x85", {}, {{"v", 1.0}}, "invalid measurement \"a\\u0085\""},
      {"measurement reads as comment", "#m", {}, {{"v", 1.0}}, "invalid measurement \"#m\""},
      {"empty tag key", "m", {{"", "v"}}, {{"v", 1.0}}, "invalid tag key \"\""},
      {"empty tag value", "m", {{"k", ""}}, {{"v", 1.0}}, "invalid tag value k=\"\""},
      {"tag value with control", "m", {{"k", "a\rb"}}, {{"v", 1.0}}, "invalid tag value k=\"a\\rb\""},
      {"tags out of order", "m", {{"b", "1"}, {"a", "2"}}, {{"v", 1.0}},
       "tag key \"a\" out of order (previous key \"b\")"},
      {"duplicate tag", "m", {{"a", "1"}, {"a", "2"}}, {{"v", 1.0}},
       "tag key \"a\" out of order (previous key \"a\")"},
      {"empty field key", "m", {}, {{"", 1.0}}, "invalid field key \"\""},
      {"NaN", "m", {}, {{"v", std::nan("")}}, "invalid value for field \"v\": non-finite float NaN"},
      {"Inf", "m", {}, {{"v", -inf}}, "invalid value for field \"v\": non-finite float -Inf"},
      {"text not utf-8", "m", {}, {{"s", std::string("\xc3")}}, "invalid value for field \"s\": text is not valid UTF-8"},
      {"narrow kind", "m", {}, {{"v", 1.5f}}, "invalid value for field \"v\": unsupported value 1.5"},
      {"no value", "m", {}, {{"v", FieldValue()}}, "invalid value for field \"v\": unsupported value <nil>"},
      {"no fields", "m", {{"a", "b"}}, {}, "line has no fields"},
  };
  for (const auto& c : cases) {
    Encoder e;
    // A finished line in front shows that the failure cuts the buffer back to the start of the bad
    // line and no further.
    encodeLine(e, "before", {}, {{"v", 1.0}}, orvcore::Time{});
    auto [out, err] = encodeLine(e, c.m, c.tags, c.fields, kT);
    EXPECT_EQ(err, c.wantErr) << c.name;
    EXPECT_EQ(out, "before v=1\n") << c.name;
    // The error stays (first one wins) until cleared; later lines encode.
    encodeLine(e, "", {}, {{"v", 1.0}}, orvcore::Time{});
    EXPECT_EQ(e.Err().message(), c.wantErr) << c.name;
    // Unlike Reset, ClearErr drops just the error and keeps the lines, so "before" is still in the
    // output after the next line.
    e.ClearErr();
    auto [after, err2] = encodeLine(e, "after", {}, {{"v", 2.0}}, orvcore::Time{});
    EXPECT_EQ(err2, "") << c.name;
    EXPECT_EQ(after, "before v=1\nafter v=2\n") << c.name;
  }
}

TEST(Encoder, CallsOutOfOrderFailTheLine) {
  Encoder e;
  // No line is open here, so the tag has nothing to attach to and the call itself sets the error.
  e.AddTag("a", "b");
  EXPECT_EQ(e.Err().message(), "tag added before the line was started");
  e.Reset();
  EXPECT_FALSE(e.Err());
  e.StartLine("m");
  e.AddField("v", 1.0);
  // Tags stand before the fields in a line, so once a field is written no tag can follow. The line
  // counts as failed from here on, and EndLine leaves nothing of it in Bytes.
  e.AddTag("a", "b");
  e.EndLine(orvcore::Time{});
  EXPECT_EQ(e.Err().message(), "tag \"a\" added after fields");
  EXPECT_EQ(e.Bytes(), "");
  e.Reset();
  // An unfinished line is never part of the bytes, and starting the next
  // line drops it with an error instead of gluing two lines together.
  e.StartLine("m");
  e.AddField("v", 1.0);
  EXPECT_EQ(e.Bytes(), "");
  e.StartLine("n");
  e.AddField("v", 2.0);
  e.EndLine(orvcore::Time{});
  // The kept error does not block the encoder: the new line n is complete, while the text of the
  // dropped line m is gone.
  EXPECT_EQ(e.Bytes(), "n v=2\n");
  EXPECT_EQ(e.Err().message(), "line started before the previous line was ended");
}

TEST(Encoder, ResetKeepsNothing) {
  Encoder e;
  encodeLine(e, "m", {}, {{"v", 1.0}}, orvcore::Time{});
  // The failed second line makes sure that Reset has an error to clear as well as bytes.
  encodeLine(e, "", {}, {{"v", 1.0}}, orvcore::Time{});
  ASSERT_TRUE(e.Err());
  e.Reset();
  EXPECT_FALSE(e.Err());
  EXPECT_EQ(e.Len(), 0u);
  EXPECT_EQ(encodeLine(e, "n", {}, {{"v", 3.0}}, orvcore::Time{}).first, "n v=3\n");
}

// A sink hands batches over this way and gives the storage back later: a
// stale length, bytes of the previous batch or storage too small for the
// next one would garble the requests.
TEST(Encoder, SwapBufferHandsOverTheLinesAndGoesOnInTheOtherStorage) {
  Encoder e;
  Encoder::Buffer spare;
  // The lines are 11 to 13 bytes long, from "m,k=v0 v=1\n" to "m,k=v399 v=1\n", and come to 5090
  // bytes. That is enough to pass the 4096 that the checks below use.
  for (int i = 0; i < 400; ++i) encodeLine(e, "m", {{"k", fmt::format("v{}", i)}}, {{"v", 1.0}}, orvcore::Time{});
  // Copied before the swap, because the storage behind Bytes goes to spare.
  const std::string big(e.Bytes());
  ASSERT_GT(big.size(), 4096u);
  e.SwapBuffer(spare);
  EXPECT_EQ(spare.View(), big);
  EXPECT_EQ(e.Len(), 0u);
  EXPECT_GE(spare.cap, big.size());

  // The large storage comes back as the spare of the next, small, batch;
  // the line under way at the swap is dropped, as by Reset.
  encodeLine(e, "n", {}, {{"v", 2.0}}, orvcore::Time{});
  e.StartLine("unfinished");
  e.AddTag("k", "v");
  Encoder::Buffer second;
  e.SwapBuffer(second);
  EXPECT_EQ(second.View(), "n v=2\n");
  // The first swap gave the encoder an empty Buffer in exchange for the large one. It may not go
  // on in that, so even this batch of one short line comes back in storage of at least 4096 bytes.
  EXPECT_GE(second.cap, 4096u) << "storage smaller than what was given up is replaced";
  e.SwapBuffer(spare);  // hands over nothing; takes the large storage back
  EXPECT_EQ(spare.View(), "");
  EXPECT_FALSE(e.Err());
  // The storage taken back still belonged to the 400 lines a moment ago. None of them may show up
  // in front of the new line.
  EXPECT_EQ(encodeLine(e, "o", {}, {{"v", 3.0}}, orvcore::Time{}).first, "o v=3\n");
  e.SwapBuffer(second);
  EXPECT_EQ(second.View(), "o v=3\n");
}

namespace {

// Keeps tags and fields in the order given, with empty or unsorted entries left in, since the
// cases below test how RecordEncoder treats them.
orvmetric::Point point(std::string m, std::vector<std::pair<std::string, std::string>> tags,
                       std::vector<std::pair<std::string, FieldValue>> fields, orvcore::Time t) {
  orvmetric::Point p;
  p.measurement = std::move(m);
  p.tags = std::move(tags);
  p.fields = std::move(fields);
  p.time = t;
  return p;
}

}  // namespace

TEST(RecordEncoder, FormsAndLeftOutParts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    orvmetric::Point p;
    std::string want;
  };
  // Where Encoder would fail the line, parts are left out here: a tag with an empty key or value,
  // a tag holding a control character, a NaN or infinite float. Tags keep their given order,
  // unsorted too. Floats are written without an exponent, so 1e-7 becomes 0.0000001, and unsigned
  // values get the signed suffix, with the uint64_t maximum cut to 9223372036854775807.
  const std::vector<Case> cases = {
      {"given order, seconds", point("m", {{"z", "1"}, {"a", "2"}}, {{"y", 1.5}, {"b", int64_t{2}}}, kT),
       "m,z=1,a=2 y=1.5,b=2i 1700000000\n"},
      {"empty tags left out", point("m", {{"", "x"}, {"k", ""}, {"t", "v"}}, {{"v", 1.0}}, kT),
       "m,t=v v=1 1700000000\n"},
      {"non-finite floats left out", point("m", {}, {{"a", std::nan("")}, {"b", inf}, {"c", 2.0}}, kT),
       "m c=2 1700000000\n"},
      {"plain decimal floats", point("m", {}, {{"a", 1e21}, {"b", 1e-7}, {"c", 1234567.5}}, orvcore::Time{}),
       "m a=1000000000000000000000,b=0.0000001,c=1234567.5\n"},
      {"unsigned as signed, clamped", point("m", {}, {{"a", uint64_t{7}}, {"b", std::numeric_limits<uint64_t>::max()}},
                                            orvcore::Time{}),
       "m a=7i,b=9223372036854775807i\n"},
      {"text and bool", point("m", {}, {{"s", std::string("a\"b")}, {"t", true}}, orvcore::Time{}),
       "m s=\"a\\\"b\",t=true\n"},
      {"escapes", point("a b", {{"c=d", "e,f"}}, {{"g h", 1.0}}, orvcore::Time{}), "a\\ b,c\\=d=e\\,f g\\ h=1\n"},
      {"tag with control left out", point("m", {{"a", "x\ny"}, {"b", "ok"}}, {{"v", 1.0}}, orvcore::Time{}),
       "m,b=ok v=1\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    RecordEncoder e(&out);
    e.SetPrecision(Precision::Second);
    // Well above the length of any case here, so no record is split.
    e.SetMaxLineBytes(1024);
    EXPECT_FALSE(e.Encode(c.p)) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(RecordEncoder, Failures) {
  // Encode appends to the string, so text already there must survive the failures below.
  std::string out = "kept\n";
  RecordEncoder e(&out);
  EXPECT_EQ(e.Encode(point("", {}, {{"v", 1.0}}, kT)).message(), "invalid name \"\"");
  EXPECT_EQ(e.Encode(point("m", {}, {}, kT)).message(), "no serializable fields");
  // The NaN is left out first, and the record then has no field left, which is an error and not an
  // empty line.
  EXPECT_EQ(e.Encode(point("m", {}, {{"v", std::nan("")}}, kT)).message(), "no serializable fields");
  EXPECT_EQ(out, "kept\n");
}

TEST(RecordEncoder, SplitsLongLines) {
  std::string out;
  RecordEncoder e(&out);
  e.SetPrecision(Precision::Second);
  e.SetMaxLineBytes(40);
  // "m,host=n1 " (10) + " 1700000000\n" (12) leaves 18 bytes for fields.
  auto p = point("m", {{"host", "n1"}}, {{"a", 1.0}, {"bb", 22.0}, {"ccc", 333.0}, {"d", 4.0}, {"e", 5.0}}, kT);
  ASSERT_FALSE(e.Encode(p));
  // The fields a, bb and ccc take 17 of the 18 bytes with their commas. Adding ",d=4" would make
  // 21, so d opens a second line, which repeats the name, tags and time to be complete by itself.
  EXPECT_EQ(out,
            "m,host=n1 a=1,bb=22,ccc=333 1700000000\n"
            "m,host=n1 d=4,e=5 1700000000\n");
  std::string_view rest = out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // The limit includes the line feed, hence nl + 1. The first line has 10 + 17 + 12 = 39 bytes.
    EXPECT_LE(nl + 1, 40u);
    rest.remove_prefix(nl + 1);
  }
}

TEST(RecordEncoder, FieldThatCannotFitFailsButKeepsCompleteLines) {
  std::string out;
  RecordEncoder e(&out);
  e.SetPrecision(Precision::Second);
  e.SetMaxLineBytes(30);
  // The name and the time stamp take 14 of the 30 bytes and leave 16. The fields a to d need 15,
  // so e goes to a second line. The long field needs 47 bytes and would not fit even on a line of
  // its own.
  auto p = point("m", {}, {{"a", 1.0}, {"b", 2.0}, {"c", 3.0}, {"d", 4.0}, {"e", 5.0},
                           {"long", std::string(40, 'x')}, {"f", 6.0}},
                 kT);
  auto err = e.Encode(p);
  // After an error the string can still have grown by the lines that were complete, so a caller
  // cannot take a failure to mean that nothing was written. The field f behind the long one is not
  // reached.
  EXPECT_EQ(err.message(), "field \"long\" does not fit into a line of 30 bytes");
  // e=5 had started the second line, which is dropped with the failed part.
  EXPECT_EQ(out, "m a=1,b=2,c=3,d=4 1700000000\n");
  out.clear();
  // Here no line was complete before the failure, so the string stays empty.
  EXPECT_TRUE(e.Encode(point("m", {}, {{"long", std::string(40, 'x')}}, kT)));
  EXPECT_EQ(out, "");
}
