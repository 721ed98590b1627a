/*
 * Checks that a line protocol decoder gives the same metrics and the same error text however its
 * input arrives: as one string, through a read callback, or pushed in pieces. These ways share one
 * walk, decodeAll, which copies what the decoder hands out into a Result; expectMetrics or the
 * error string then settles the case. Two tables, one of good input and one of bad, go through
 * that walk in each of these ways. The tests after them look at single points: positions across
 * pieces, time stamp scaling, skipped parts, views without copying, istream input, and the
 * ParseMetrics and FromInfluxMetric functions.
 */
#include "pkg/lineprotocol/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using lineprotocol::Decoder;
using lineprotocol::Metric;
using lineprotocol::Precision;
using lineprotocol::Value;
using orvmetric::FieldValue;

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;
using Fields = std::vector<std::pair<std::string, FieldValue>>;

// On success stage and err are both empty. On failure metrics still holds the lines decoded before
// the failing one, because a metric is pushed only after its time was read without error.
struct Result {
  std::vector<Metric> metrics;
  std::string stage;  // the call that failed: measurement, tag, field, time, next
  std::string err;
};

// Walks the input the way the receivers do, call by call.
Result decodeAll(Decoder& d, Precision p = Precision::Nanosecond) {
  Result r;
  // Works on r by reference but returns a copy of it, so a failure carries the metrics gathered so
  // far along with its stage and message.
  auto failed = [&](const char* stage, const orvcore::Error& e) {
    r.stage = stage;
    r.err = e.message();
    return r;
  };
  // The calls follow the layout of a line: name, tags, fields, time. Next returns false on an
  // error as well as at the end of the input, so Err is asked after the loop to tell the two
  // apart.
  while (d.Next()) {
    Metric m;
    std::string_view name;
    if (auto e = d.Measurement(name)) return failed("measurement", e);
    // The name comes as a view that can point straight into the input, so it is copied here.
    // decodePushed frees each piece while the metrics taken from it live on.
    m.name.assign(name);
    for (;;) {
      std::string_view k, v;
      if (auto e = d.NextTag(k, v)) return failed("tag", e);
      // An empty key without an error ends the tag list. It cannot be mistaken for a tag in the
      // text, since an empty key there is an error: "m,=b v=1" fails with "empty tag key".
      if (k.empty()) break;
      m.tags.emplace_back(std::string(k), std::string(v));
    }
    for (;;) {
      std::string_view k;
      Value v;
      if (auto e = d.NextField(k, v)) return failed("field", e);
      // The fields end the same way, but a line that has none fails in NextField with "no fields",
      // so m.fields holds at least one entry when this loop is left by the break.
      if (k.empty()) break;
      m.fields.emplace_back(std::string(k), v.ToFieldValue());
    }
    // A line without a time stamp takes the default passed here, the zero Time. Expected metrics
    // built by M without ns rely on that being equal to FromUnixNano(0).
    if (auto e = d.Time(p, orvcore::Time{}, m.time)) return failed("time", e);
    r.metrics.push_back(std::move(m));
  }
  if (d.Err()) return failed("next", d.Err());
  return r;
}

// The same input through a stream that hands out a few bytes per read, so
// that every line crosses chunk borders.
Result decodeStream(const std::string& in, size_t step, Precision p = Precision::Nanosecond) {
  size_t off = 0;
  Decoder d([&](char* buf, size_t n) -> size_t {
    // Takes the smallest of the room offered, the step and what is left, so neither the buffer nor
    // the input is overrun. Once off reaches in.size() the callback returns 0, the only sign of
    // the end that the decoder gets.
    size_t k = std::min({n, step, in.size() - off});
    std::memcpy(buf, in.data() + off, k);
    off += k;
    return k;
  });
  return decodeAll(d, p);
}

// The same input pushed in pieces of step bytes, each piece gone (freed)
// once the decoder has taken its lines, as a receiver hands on its buffers.
Result decodePushed(const std::string& in, size_t step, Precision p = Precision::Nanosecond) {
  // One decoder lives through all rounds, since it has to keep the unfinished line and the line
  // count from one piece to the next. Each round's metrics are moved into all.
  Decoder d;
  Result all;
  for (size_t off = 0;; off += step) {
    // True for the piece that reaches the end of the input. For the 5 bytes of "m v=\n" and step 2
    // the pieces start at 0, 2 and 4, and 4 + 2 >= 5 marks the third. An empty input gets one
    // round, so Finish is still called.
    const bool last = off + step >= in.size();
    {
      std::string piece = off < in.size() ? in.substr(off, step) : "";
      d.Push(piece);
      // Finish comes before the last walk because it tells the decoder that nothing follows. A
      // final line without a line feed, such as "b v=2", is then decoded instead of waiting for
      // its end.
      if (last) d.Finish();
      Result r = decodeAll(d, p);
      for (auto& m : r.metrics) all.metrics.push_back(std::move(m));
      if (!r.err.empty()) {
        all.stage = r.stage;
        all.err = r.err;
        return all;
      }
      // Short of the end, Next stops only for want of input.
      if (!last) {
        // Either a started line waits for its rest, or the piece ended on a line border and
        // nothing is held back.
        EXPECT_TRUE(d.NeedMore() || d.Pending() == 0) << off;
      }
    }
    if (last) return all;
  }
}

bool sameValue(const FieldValue& a, const FieldValue& b) {
  // The kind is compared first, so int64_t 1 and uint64_t 1 count as different, and
  // std::get<double> on b below cannot throw.
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    double y = std::get<double>(b);
    return std::memcmp(x, &y, sizeof y) == 0;  // bit for bit, so -0 and 0 differ
  }
  return a == b;
}

void expectMetrics(const std::vector<Metric>& got, const std::vector<Metric>& want, const std::string& ctx) {
  // The sizes use ASSERT because the loop indexes want by positions in got and would otherwise
  // read past its end. A failed ASSERT leaves this function only; the calling test goes on with
  // its next step.
  ASSERT_EQ(got.size(), want.size()) << ctx;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << ctx;
    EXPECT_EQ(got[i].tags, want[i].tags) << ctx;
    ASSERT_EQ(got[i].fields.size(), want[i].fields.size()) << ctx;
    for (size_t j = 0; j < got[i].fields.size(); ++j) {
      EXPECT_EQ(got[i].fields[j].first, want[i].fields[j].first) << ctx;
      EXPECT_TRUE(sameValue(got[i].fields[j].second, want[i].fields[j].second))
          << ctx << " field " << got[i].fields[j].first << " = " << orvmetric::ToString(got[i].fields[j].second);
    }
    EXPECT_EQ(got[i].time, want[i].time) << ctx;
  }
}

Metric M(std::string name, Tags tags, Fields fields, int64_t ns = 0) {
  return Metric{std::move(name), std::move(tags), std::move(fields), orvcore::FromUnixNano(ns)};
}

}  // namespace

TEST(Decoder, ValidInput) {
  struct Case {
    std::string name;
    std::string in;
    std::vector<Metric> want;
  };
  // In names, a backslash pair gives one backslash, an escaped special byte gives that byte, and a
  // backslash before an ordinary byte stays. Without the C++ quoting, the measurement a\\\,b reads
  // as a\,b and the tag value v\\\w as v\\w. Quoted text has just two escapes, for the quote and
  // the backslash, so \d stays as it is. A float too small to hold, 1E-400, becomes 0, while 1e400
  // is an error in the table of the next test.
  const std::vector<Case> cases = {
      {"every value kind",
       "cpu,host=a,type=node value=0.5,n=-3i,u=4u,s=\"x y\",b=true 1700000000000000000\n",
       {M("cpu", {{"host", "a"}, {"type", "node"}},
          {{"value", 0.5}, {"n", int64_t{-3}}, {"u", uint64_t{4}}, {"s", std::string("x y")}, {"b", true}},
          1700000000000000000)}},
      {"blank lines, comments, CRLF, leading blanks, no final line feed",
       "\n# a comment\n  a v=1 1\r\n\r\n#another\nb v=2",
       {M("a", {}, {{"v", 1.0}}, 1), M("b", {}, {{"v", 2.0}})}},
      {"measurement and key escapes", "my\\ meas\\,x=y,a\\ b=c\\,d\\=e f\\=g\\ h=1\n",
       {M("my meas,x=y", {{"a b", "c,d=e"}}, {{"f=g h", 1.0}})}},
      {"a backslash before an ordinary byte stays", "a\\b,k\\x=v\\y f\\z=1\n",
       {M("a\\b", {{"k\\x", "v\\y"}}, {{"f\\z", 1.0}})}},
      {"doubled backslashes", "a\\\\\\,b,k=v\\\\\\w f\\\\\\==1i\n",
       {M("a\\,b", {{"k", "v\\\\w"}}, {{"f\\=", int64_t{1}}})}},
      {"text escapes", "m s=\"a\\\"b\\\\c\\d\"\n", {M("m", {}, {{"s", std::string("a\"b\\c\\d")}})}},
      {"text holding a line feed and a blank and commas", "m s=\"a\nb, c=d\" 5\nn v=1\n",
       {M("m", {}, {{"s", std::string("a\nb, c=d")}}, 5), M("n", {}, {{"v", 1.0}})}},
      {"bool forms", "m a=t,b=T,c=true,d=True,e=TRUE,f=f,g=F,h=false,i=False,j=FALSE\n",
       {M("m", {},
          {{"a", true}, {"b", true}, {"c", true}, {"d", true}, {"e", true}, {"f", false}, {"g", false},
           {"h", false}, {"i", false}, {"j", false}})}},
      {"float forms", "m a=1e+06,b=-0,c=1.,d=.5,e=5e-324,f=1E-400,g=-1.5e-05,h=42\n",
       {M("m", {}, {{"a", 1e6}, {"b", -0.0}, {"c", 1.0}, {"d", 0.5}, {"e", 5e-324}, {"f", 0.0}, {"g", -1.5e-05},
                    {"h", 42.0}})}},
      {"integer extremes",
       "m a=-9223372036854775808i,b=9223372036854775807i,c=18446744073709551615u,d=0u\n",
       {M("m", {},
          {{"a", std::numeric_limits<int64_t>::min()}, {"b", std::numeric_limits<int64_t>::max()},
           {"c", std::numeric_limits<uint64_t>::max()}, {"d", uint64_t{0}}})}},
      {"the record's own form, comma without tags", "m, v=1 7\n", {M("m", {}, {{"v", 1.0}}, 7)}},
      {"negative time stamp and blanks around it", "m v=1   -5  \n", {M("m", {}, {{"v", 1.0}}, -5)}},
      {"utf-8", "temp\xc2\xb0,ort=K\xc3\xb6ln v=1\n", {M("temp\xc2\xb0", {{"ort", "K\xc3\xb6ln"}}, {{"v", 1.0}})}},
      {"nothing but comments", "# x\n\n", {}},
  };
  for (const auto& c : cases) {
    Decoder d(c.in);
    Result r = decodeAll(d);
    EXPECT_EQ(r.err, "") << c.name;
    expectMetrics(r.metrics, c.want, c.name);
    // Step 1 cuts between any two bytes, also inside escapes, quoted text and CRLF; step 3 moves
    // the borders; step 1000 is longer than each input here, so everything comes in one piece.
    for (size_t step : {1, 3, 1000}) {
      Result s = decodeStream(c.in, step);
      EXPECT_EQ(s.err, "") << c.name << " stream " << step;
      expectMetrics(s.metrics, c.want, c.name + " stream");
      Result p = decodePushed(c.in, step);
      EXPECT_EQ(p.err, "") << c.name << " pushed " << step;
      expectMetrics(p.metrics, c.want, c.name + " pushed " + std::to_string(step));
    }
  }
}

TEST(Decoder, Errors) {
  struct Case {
    std::string in;
    std::string stage;
    std::string err;
    size_t decoded;  // metrics before the failing line
  };
  // Positions are line:column, both counted from 1, and name the byte where the decoder gave up.
  // In "m v=1 12a" the time stamp starts at byte 7, hence 1:7. A line feed inside quoted text
  // counts as a line too: after the text "x\ny" the bad value q is byte 6 of the second line,
  // hence 2:6.
  const std::vector<Case> cases = {
      {"m\n", "field", "at line 1:2: no fields", 0},
      {"m,a=b\n", "field", "at line 1:6: no fields", 0},
      {",a=b v=1\n", "measurement", "at line 1:1: empty measurement name", 0},
      {"m,a v=1\n", "tag", "at line 1:4: expected '=' after tag key \"a\"", 0},
      {"m,a= v=1\n", "tag", "at line 1:5: empty value for tag \"a\"", 0},
      {"m,=b v=1\n", "tag", "at line 1:3: empty tag key", 0},
      {"m v\n", "field", "at line 1:4: expected '=' after field key \"v\"", 0},
      {"m v=\n", "field", "at line 1:5: missing value for field \"v\"", 0},
      {"m v=1,\n", "field", "at line 1:7: empty field key", 0},
      {"m v=abc\n", "field", "at line 1:5: invalid number \"abc\"", 0},
      {"m v=inf\n", "field", "at line 1:5: invalid number \"inf\"", 0},
      {"m v=NaN\n", "field", "at line 1:5: invalid number \"NaN\"", 0},
      {"m v=0x10\n", "field", "at line 1:5: invalid number \"0x10\"", 0},
      {"m v=1x\n", "field", "at line 1:5: invalid number \"1x\"", 0},
      {"m v=tru\n", "field", "at line 1:5: invalid boolean value \"tru\"", 0},
      {"m v=1e400\n", "field", "at line 1:5: number \"1e400\" out of range", 0},
      {"m v=9223372036854775808i\n", "field",
       "at line 1:5: integer value \"9223372036854775808i\" out of range", 0},
      {"m v=-1u\n", "field", "at line 1:5: invalid unsigned integer value \"-1u\"", 0},
      {"m v=i\n", "field", "at line 1:5: invalid integer value \"i\"", 0},
      {"m v=\"abc\n", "field", "at line 1:5: unterminated string", 0},
      {"m v=\"a\"x\n", "field", "at line 1:8: unexpected character after value of field \"v\"", 0},
      {"m v=1 12a\n", "time", "at line 1:7: invalid timestamp \"12a\"", 0},
      {"m v=1 99999999999999999999\n", "time", "at line 1:7: timestamp \"99999999999999999999\" out of range", 0},
      {"a v=1\nb v=\n", "field", "at line 2:5: missing value for field \"v\"", 1},
      {"a s=\"x\ny\"\n  b v=\n", "field", "at line 3:7: missing value for field \"v\"", 1},
      {"a s=\"x\ny\",w=q\n", "field", "at line 2:6: invalid number \"q\"", 0},
  };
  for (const auto& c : cases) {
    Decoder d(c.in);
    Result r = decodeAll(d);
    EXPECT_EQ(r.stage, c.stage) << c.in;
    EXPECT_EQ(r.err, c.err) << c.in;
    EXPECT_EQ(r.metrics.size(), c.decoded) << c.in;
    // LastError keeps the failure in parts, and its Message must build the same text as the error
    // that the failing call returned.
    EXPECT_EQ(d.LastError().Message(), c.err) << c.in;
    Result s = decodeStream(c.in, 1);
    EXPECT_EQ(s.err, c.err) << "stream: " << c.in;
    for (size_t step : {1, 2, 7}) {
      Result p = decodePushed(c.in, step);
      EXPECT_EQ(p.err, c.err) << "pushed " << step << ": " << c.in;
      // The count runs over all pieces, so it would show a line that was lost or decoded twice at
      // a border before the failure.
      EXPECT_EQ(p.metrics.size(), c.decoded) << "pushed " << step << ": " << c.in;
    }
  }
}

TEST(Decoder, PushedErrorsCountLinesAcrossPiecesAndPartsAreGiven) {
  Decoder d;
  std::string a = "a v=1\nb s=\"x\ny\"\n", b = "c v=2\nd v=", c = "\n";
  d.Push(a);
  Result r1 = decodeAll(d);
  EXPECT_EQ(r1.metrics.size(), 2u);
  d.Push(b);
  Result r2 = decodeAll(d);
  EXPECT_EQ(r2.metrics.size(), 1u);
  EXPECT_TRUE(d.NeedMore());
  EXPECT_EQ(d.Pending(), 4u);  // "d v=" waits for its end
  EXPECT_EQ(d.PendingLine(), 5);
  d.Push(c);
  Result r3 = decodeAll(d);
  // The missing value is noticed at the line feed, which is the fifth byte of "d v=" plus its end.
  // Line and column must count from the start of the whole input and of the line, not from the
  // start of the last piece.
  EXPECT_EQ(r3.err, "at line 5:5: missing value for field \"v\"");
  EXPECT_EQ(d.LastError().line, 5);
  EXPECT_EQ(d.LastError().column, 5);
  EXPECT_EQ(d.LastError().cause, "missing value for field \"v\"");
}

TEST(Decoder, TimeStampPrecisionAndRange) {
  // Both numbers fit into an int64_t as seconds, but the time is kept in nanoseconds. 1700000000
  // becomes 1.7e18 and fits; 9223372037 would become 9223372037000000000, just above the maximum
  // of 9223372036854775807.
  Decoder d("m v=1 1700000000\nm v=1 9223372037\n");
  Result r = decodeAll(d, Precision::Second);
  ASSERT_EQ(r.metrics.size(), 1u);
  EXPECT_EQ(orvcore::UnixNano(r.metrics[0].time), 1700000000000000000LL);
  EXPECT_EQ(r.err, "at line 2:7: timestamp \"9223372037\" out of range");
}

TEST(Decoder, PartsNotAskedForAreSkipped) {
  Decoder d("a,t=1 v=1,w=2 5\nb,t=2 x=3 6\n");
  ASSERT_TRUE(d.Next());
  orvcore::Time t;
  ASSERT_FALSE(d.Time(Precision::Nanosecond, orvcore::Time{}, t));  // skips name, tags and fields
  EXPECT_EQ(orvcore::UnixNano(t), 5);
  ASSERT_TRUE(d.Next());
  std::string_view k;
  Value v;
  ASSERT_FALSE(d.NextField(k, v));  // skips name and tags
  EXPECT_EQ(k, "x");
  EXPECT_EQ(v.FloatV(), 3.0);
  // The field x was the last thing asked for, so Next also has to pass over the unread time stamp
  // 6 before it finds the end.
  EXPECT_FALSE(d.Next());
  EXPECT_FALSE(d.Err());
}

TEST(Decoder, ViewsPointIntoTheInputWithoutEscapes) {
  const std::string in = "cpu,host=node01 value=1\n";
  Decoder d(in);
  ASSERT_TRUE(d.Next());
  std::string_view name;
  ASSERT_FALSE(d.Measurement(name));
  // Comparing addresses, not text, shows that a name without escapes is handed out without a copy.
  // Such a view is valid only as long as the input string is.
  EXPECT_EQ(name.data(), in.data());
}

TEST(Decoder, IstreamInput) {
  std::istringstream in("a v=1 1\nb v=2 2\n");
  Decoder d(in);
  Result r = decodeAll(d);
  EXPECT_EQ(r.err, "");
  expectMetrics(r.metrics, {M("a", {}, {{"v", 1.0}}, 1), M("b", {}, {{"v", 2.0}}, 2)}, "istream");
}

TEST(ParseMetrics, DefaultTimeAndErrors) {
  const orvcore::Time def = orvcore::FromUnix(42);
  auto [ms, err] = lineprotocol::ParseMetrics("a v=1\nb v=2 1000000000\n", Precision::Nanosecond, def);
  ASSERT_FALSE(err);
  // The first line has no time stamp and gets the default, 42 s or 42000000000 ns. The second
  // keeps its own.
  expectMetrics(ms, {M("a", {}, {{"v", 1.0}}, 42000000000LL), M("b", {}, {{"v", 2.0}}, 1000000000)}, "parse");
  auto [bad, err2] = lineprotocol::ParseMetrics("a v=1\nb v=\n", Precision::Nanosecond, def);
  EXPECT_EQ(err2.message(), "at line 2:5: missing value for field \"v\"");
}

TEST(FromInfluxMetric, BuildsRecord) {
  // The key b appears twice and the later value wins, so the tag map holds "3". The unsigned 7
  // must stay uint64_t in the record, and Meta stays empty.
  Metric m = M("cpu", {{"b", "1"}, {"a", "2"}, {"b", "3"}}, {{"v", uint64_t{7}}, {"s", std::string("x")}}, 99);
  auto r = lineprotocol::FromInfluxMetric(m);
  EXPECT_EQ(r->Name(), "cpu");
  EXPECT_EQ(orvcore::UnixNano(r->Time()), 99);
  EXPECT_EQ(r->Tags(), (orvmetric::TagMap{{"a", "2"}, {"b", "3"}}));
  EXPECT_TRUE(r->Meta().empty());
  EXPECT_EQ(r->Fields(), (orvmetric::FieldMap{{"s", std::string("x")}, {"v", uint64_t{7}}}));
}
