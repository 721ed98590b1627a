// Random records through the encoders and back through the decoder must come
// out byte for byte and bit for bit as they went in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pkg/lineprotocol/decoder.h"
#include "pkg/lineprotocol/encoder.h"

using lineprotocol::Decoder;
using lineprotocol::Precision;
using lineprotocol::Value;
using orvmetric::FieldValue;

namespace {

// The fixed seed gives every run the same records, so the index printed with a failure leads back
// to the same point. Each test makes its own Gen and starts the sequence anew.
struct Gen {
  std::mt19937_64 rng{20261222};

  uint64_t u() { return rng(); }
  // Yields 0 to n - 1; n must not be 0, as it is the divisor.
  size_t below(size_t n) { return static_cast<size_t>(rng() % n); }

  // Names built from the bytes that matter to escaping, plus UTF-8.
  std::string name() {
    // Multi-byte characters are single parts, so cutting and joining never splits one. The parts
    // that start with a backslash put it right before a byte that may itself need escaping.
    static const std::vector<std::string> parts = {"a", "z", "_", "0", " ", ",", "=", "\\", "\"", "#", "\xc3\xa9",
                                                   "\xc2\xb0", "\xe2\x82\xac", "x\\ ", "\\\\", "\\,", "\\="};
    std::string s;
    size_t n = 1 + below(6);
    for (size_t i = 0; i < n; ++i) s += parts[below(parts.size())];
    // Keep to what the encoders accept; the refusals have their own tests.
    while (!s.empty() && s.back() == '\\') s.pop_back();
    // Trimming can leave nothing, as with a draw of backslashes only, and then the name becomes
    // "m"; "#a" becomes "m#a". A name is therefore never empty, which decodeOne needs because it
    // takes an empty key as the end of a list.
    if (s.empty() || s[0] == '#') s.insert(s.begin(), 'm');
    return s;
  }

  std::string text() {
    // Unlike names, texts may be empty, hold line feeds and end in a backslash.
    static const std::vector<std::string> parts = {"a", " ", ",", "=", "\\", "\"", "\n", "\t", "\xc3\xa9", "\\\"",
                                                   "\\\\", "x"};
    std::string s;
    size_t n = below(8);
    for (size_t i = 0; i < n; ++i) s += parts[below(parts.size())];
    return s;
  }

  double finiteDouble() {
    for (;;) {
      // Random bits reach subnormals and the largest exponents alike; infinities and NaN are drawn
      // again.
      uint64_t bits = u();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) return d;
    }
  }

  FieldValue value() {
    switch (below(6)) {
      case 0: return static_cast<int64_t>(u());
      case 1: return u();
      case 2: return finiteDouble();
      // Eighths from -125000 to 125000, exact in binary: a remainder of 1000001 gives 1 / 8 =
      // 0.125.
      case 3: return static_cast<double>(static_cast<int64_t>(u() % 2000001) - 1000000) / 8;  // common small values
      case 4: return text();
      default: return (u() & 1) != 0;
    }
  }

  orvmetric::Point point() {
    orvmetric::Point p;
    p.measurement = name();
    // The set also swallows repeated names, so a point may end up with fewer tags than were drawn.
    std::set<std::string> tagKeys;
    for (size_t i = below(4); i > 0; --i) tagKeys.insert(name());
    for (const auto& k : tagKeys) p.tags.emplace_back(k, name());  // sorted and unique
    std::set<std::string> fieldKeys;
    // Starts at one because a line needs at least one field.
    for (size_t i = 1 + below(5); i > 0; --i) fieldKeys.insert(name());
    for (const auto& k : fieldKeys) p.fields.emplace_back(k, value());
    // About one point in four has no time; the others range over all of int64, dates before 1970
    // included.
    p.time = below(4) == 0 ? orvcore::Time{} : orvcore::FromUnixNano(static_cast<int64_t>(u()));
    return p;
  }
};

// Doubles are compared by their bytes, since == would let -0.0 pass for 0.0. The index check comes
// first: it tells a signed 1 from an unsigned 1 and keeps std::get from throwing.
bool sameValue(const FieldValue& a, const FieldValue& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    double y = std::get<double>(b);
    return std::memcmp(x, &y, sizeof y) == 0;
  }
  return a == b;
}

// Reads the line that the caller's Next() has moved to, in the order it is written: measurement,
// tags, fields, time.
orvmetric::Point decodeOne(Decoder& d, Precision prec) {
  orvmetric::Point p;
  std::string_view s;
  EXPECT_FALSE(d.Measurement(s));
  p.measurement.assign(s);
  for (;;) {
    std::string_view k, v;
    EXPECT_FALSE(d.NextTag(k, v));
    if (k.empty()) break;
    p.tags.emplace_back(std::string(k), std::string(v));
  }
  for (;;) {
    std::string_view k;
    Value v;
    auto e = d.NextField(k, v);
    EXPECT_FALSE(e) << e.message();
    // EXPECT_FALSE does not leave the function, so an error has to end the loop here.
    if (k.empty() || e) break;
    p.fields.emplace_back(std::string(k), v.ToFieldValue());
  }
  // The zero default lets a line without a time stamp come back as the zero time the generator
  // gave it.
  EXPECT_FALSE(d.Time(prec, orvcore::Time{}, p.time));
  return p;
}

void expectSame(const orvmetric::Point& got, const orvmetric::Point& want, size_t i) {
  EXPECT_EQ(got.measurement, want.measurement) << i;
  EXPECT_EQ(got.tags, want.tags) << i;
  // The loop below indexes both lists, so a difference in length must stop here.
  ASSERT_EQ(got.fields.size(), want.fields.size()) << i;
  for (size_t j = 0; j < got.fields.size(); ++j) {
    EXPECT_EQ(got.fields[j].first, want.fields[j].first) << i;
    EXPECT_TRUE(sameValue(got.fields[j].second, want.fields[j].second))
        << i << ": " << orvmetric::ToString(got.fields[j].second) << " vs " << orvmetric::ToString(want.fields[j].second);
  }
  EXPECT_EQ(got.time, want.time) << i;
}

}  // namespace

TEST(RoundTrip, StreamingEncoderThroughDecoder) {
  Gen g;
  std::vector<orvmetric::Point> points;
  lineprotocol::Encoder e;
  for (int i = 0; i < 3000; ++i) {
    auto p = g.point();
    e.StartLine(p.measurement);
    for (const auto& [k, v] : p.tags) e.AddTag(k, v);
    for (const auto& [k, v] : p.fields) e.AddField(k, v);
    e.EndLine(p.time);
    ASSERT_FALSE(e.Err()) << e.Err().message();
    points.push_back(std::move(p));
  }
  const std::string text(e.Bytes());
  Decoder d(text);
  for (size_t i = 0; i < points.size(); ++i) {
    ASSERT_TRUE(d.Next()) << i << " " << d.Err().message();
    expectSame(decodeOne(d, Precision::Nanosecond), points[i], i);
  }
  // Catches surplus lines; the check after it tells a plain end of input from a decoding error.
  EXPECT_FALSE(d.Next());
  EXPECT_FALSE(d.Err());
}

TEST(RoundTrip, RecordEncoderWithSplitLinesThroughDecoder) {
  Gen g;
  // Small enough that points with several fields are often spread over more than one line.
  constexpr size_t kMax = 160;
  for (int i = 0; i < 2000; ++i) {
    auto p = g.point();
    std::string out;
    lineprotocol::RecordEncoder enc(&out);
    enc.SetPrecision(Precision::Second);
    enc.SetMaxLineBytes(kMax);
    auto err = enc.Encode(p);
    if (err) {
      // Only a field too long for a line of its own may fail here.
      EXPECT_NE(err.message().find("does not fit"), std::string::npos) << err.message();
      continue;
    }
    // What the decoder must see: unsigned as clamped signed, seconds.
    orvmetric::Point want = p;
    for (auto& [k, v] : want.fields) {
      if (const uint64_t* x = std::get_if<uint64_t>(&v)) {
        // The largest unsigned value, 18446744073709551615, becomes 9223372036854775807. Smaller
        // ones keep their number but still change type, which sameValue would otherwise report.
        v = static_cast<int64_t>(std::min<uint64_t>(*x, std::numeric_limits<int64_t>::max()));
      }
    }
    // Integer division cuts towards zero, so -1500000000 ns is expected as -1 s, not -2.
    if (!orvcore::IsZero(want.time)) want.time = orvcore::FromUnix(orvcore::UnixNano(p.time) / 1000000000);
    Decoder d(out);
    orvmetric::Point got;
    bool first = true;
    // Joins the split lines into one point again. Each part must repeat measurement, tags and
    // time; its fields are appended in the order read, so they line up with those of want.
    while (d.Next()) {
      orvmetric::Point part = decodeOne(d, Precision::Second);
      if (first) {
        got = part;
        first = false;
      } else {
        EXPECT_EQ(part.measurement, got.measurement);
        EXPECT_EQ(part.tags, got.tags);
        EXPECT_EQ(part.time, got.time);
        got.fields.insert(got.fields.end(), part.fields.begin(), part.fields.end());
      }
    }
    EXPECT_FALSE(d.Err());
    for (std::string_view rest = out; !rest.empty();) {
      // Quoted texts may hold line feeds, so measure by decoder lines only
      // when there are none.
      if (out.find('"') != std::string::npos) break;
      size_t nl = rest.find('\n');
      // The limit counts the line feed too, hence nl + 1.
      EXPECT_LE(nl + 1, kMax);
      rest.remove_prefix(nl + 1);
    }
    // Tags with an empty value are left out by the record encoder; names()
    // never yields empty ones, so the tag lists agree.
    expectSame(got, want, static_cast<size_t>(i));
  }
}
