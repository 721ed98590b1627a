/*
 * Checks how unit text is read, printed and converted, and how a metric record is rewritten to
 * another unit. The tests build on each other: text becomes a prefix, a measure and an optional
 * denominator, then a factor is applied to single values, then a converter is obtained for a
 * target prefix, and finally PrepareUnit changes the value and the unit of a whole record. Most of
 * them walk a table of inputs and expected results, so a new case is usually one more row. Text
 * that cannot be read gives an invalid unit or a zero prefix, which the tables cover next to the
 * good input.
 */
#include "orvunits/orvUnits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pkg/orvMetric/orvMetric.h"

using namespace orvunits;
using orvmetric::FieldValue;
using orvmetric::PlainInt;
using orvmetric::PlainUint;

TEST(UnitsTest, NewUnitExamples) {
  struct C {
    const char* text;
    bool valid;
    const char* shortForm;
    const char* longForm;
  };
  // The rows fix how lenient the reading is. A leading m means Mega for bytes and cycles ("mb"
  // gives MB) but Milli for seconds ("ms"). Words that merely begin like a measure are accepted,
  // so "bar" is read as byte and "foobar" as Flops, and a second slash is dropped with what
  // follows it. A prefix without a measure, as in "Mi", is invalid.
  const C cases[] = {
      {"MB/s", true, "MB/s", "Megabyte/Seconds"},
      {"GBytes", true, "GB", "Gigabyte"},
      {"kHz", true, "KHz", "KiloHertz"},
      {"mb", true, "MB", "Megabyte"},  // Milli byte read as Mega
      {"KiB", true, "KiB", "Kibibyte"},
      {"MiB/s", true, "MiB/s", "Mebibyte/Seconds"},
      {"percent", true, "%", "Percent"},
      {"Percent", true, "%", "Percent"},
      {"%", true, "%", "Percent"},
      {"degC", true, "degC", "DegreeC"},
      {"°F", true, "degF", "DegreeF"},
      {"ms", true, "ms", "MilliSeconds"},
      {"cycles", true, "cyc", "Cycles"},
      {"mcycles", true, "Mcyc", "MegaCycles"},
      {"events", true, "events", "Events"},
      {"Events/s", true, "events/s", "Events/Seconds"},
      {"packets", true, "packets", "Packets"},
      {"MHz", true, "MHz", "MegaHertz"},
      {"rpm", true, "RPM", "RPM"},
      {"W", true, "W", "Watts"},
      {"uJ", false, nullptr, nullptr},  // "u" is never read as a prefix letter
      {"B", true, "B", "byte"},
      {"B/s/x", true, "B/s", "byte/Seconds"},
      {"bar", true, "B", "byte"},
      {"foobar", true, "Flops", "Flops"},
      {"us", false, nullptr, nullptr},
      {"tasks", false, nullptr, nullptr},
      {"pizza", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
      {"Mi", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    for (int pass = 0; pass < 2; ++pass) {  // the second pass reads from the cache
      Unit u = NewUnit(c.text);
      EXPECT_EQ(u.Valid(), c.valid) << c.text;
      // Invalid rows carry null pointers for both forms, so the text may be compared only when the
      // unit is valid.
      if (c.valid) {
        EXPECT_EQ(u.Short(), c.shortForm) << c.text;
        EXPECT_EQ(u.String(), c.longForm) << c.text;
      }
    }
  }
  // Units compare by meaning, not by the text they were read from.
  EXPECT_EQ(NewUnit("Percent"), NewUnit("%"));
  Unit m = NewUnit("MB/s");
  EXPECT_EQ(m.GetPrefix(), Mega);
  EXPECT_EQ(m.GetMeasure(), Bytes);
  EXPECT_EQ(m.GetUnitDenominator(), Time);
}

TEST(UnitsTest, PrefixesAndMeasures) {
  struct C {
    const char* text;
    double v;
  };
  // Read alone, "m" is 1e-3 and "u" is 1e-6, although NewUnit refuses "us". Zero marks text that
  // is no prefix, while the empty string is the base prefix with factor 1.
  const C cases[] = {{"", 1},    {"k", 1e3},  {"K", 1e3},    {"M", 1e6},     {"m", 1e-3}, {"u", 1e-6},
                     {"n", 1e-9}, {"g", 1e9}, {"Ki", 1024.0}, {"Mi", 1048576.0}, {"mi", 0}, {"X", 0},
                     {"KK", 0},  {"Yi", std::pow(1024.0, 8)}};
  for (const auto& c : cases) EXPECT_EQ(NewPrefix(c.text).v, c.v) << c.text;
  EXPECT_EQ(Kilo.String(), "Kilo");
  EXPECT_EQ(Mebi.Short(), "Mi");
  EXPECT_EQ(Base.Short(), "");
  // A factor that belongs to no known prefix prints as invalid.
  EXPECT_EQ(Prefix{5}.String(), "Invalid");
  EXPECT_EQ(Prefix{5}.Short(), "inval");
  EXPECT_EQ(NewMeasure("Joules"), Energy);
  EXPECT_EQ(NewMeasure("xyz"), InvalidMeasure);
  EXPECT_EQ(InvalidMeasure.String(), "Invalid");
  EXPECT_EQ(InvalidMeasure.Short(), "inval");
  // A zero prefix makes the whole unit invalid even though Bytes is a good measure.
  EXPECT_EQ(Unit(Prefix{0}, Bytes).Valid(), false);
}

TEST(UnitsTest, ConvertValueKeepsKind) {
  const double f = 1e-3;
  struct C {
    FieldValue in;
    double factor;
    FieldValue out;
  };
  // The result keeps the kind of the input, so integers lose their fraction: -1999 times 0.001 is
  // -1.999 and becomes -1, not -2. Strings, booleans and empty values pass through unchanged. In
  // the saturating rows 1000000 times 1e9 is 1e15, far above the int32 maximum, and 5 times -1 is
  // below zero, so the unsigned result is 0.
  const C cases[] = {
      {1500.0, f, 1.5},
      {1500.0f, f, 1.5f},
      {int64_t(1500), f, int64_t(1)},
      {int64_t(-1999), f, int64_t(-1)},  // toward zero
      {int32_t(-1500), f, int32_t(-1)},
      {PlainInt{2500}, f, PlainInt{2}},
      {uint64_t(1500), f, uint64_t(1)},
      {uint32_t(2999), f, uint32_t(2)},
      {PlainUint{1500}, f, PlainUint{1}},
      {std::string("1500"), f, std::string("1500")},
      {true, f, true},
      {FieldValue(), f, FieldValue()},
      // Results beyond a kind's range saturate.
      {int32_t(1000000), 1e9, std::numeric_limits<int32_t>::max()},
      {int64_t(-5), 1e30, std::numeric_limits<int64_t>::min()},
      {uint32_t(5), -1.0, uint32_t(0)},
      {1e30f, 1e20, std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : cases) {
    FieldValue got = ConvertValue(c.in, c.factor);
    // The kind is compared by itself because a value of the wrong kind could look right when
    // printed.
    EXPECT_EQ(got.index(), c.out.index()) << orvmetric::ToString(c.in);
    // Floating results get a small tolerance, since 0.001 has no exact binary form.
    if (std::holds_alternative<double>(got)) EXPECT_DOUBLE_EQ(std::get<double>(got), std::get<double>(c.out));
    else if (std::holds_alternative<float>(got)) EXPECT_FLOAT_EQ(std::get<float>(got), std::get<float>(c.out));
    else EXPECT_EQ(got, c.out) << orvmetric::ToString(c.in);
  }
}

TEST(UnitsTest, GetUnitPrefixFactor) {
  auto [conv, out] = GetUnitPrefixFactor(NewUnit("MB/s"), Giga);
  // The converter may be empty, and calling an empty one would not give a usable result, so the
  // test stops here. From Mega to Giga the factor is 1e6 / 1e9, which turns 1500 into 1.5.
  ASSERT_TRUE(conv);
  EXPECT_EQ(out.Short(), "GB/s");
  EXPECT_DOUBLE_EQ(std::get<double>(conv(FieldValue(1500.0))), 1.5);
  // "us" cannot be read back, so a unit in micro seconds converts no further.
  auto [c2, o2] = GetUnitPrefixFactor(Unit(Micro, Time), Milli);
  // Failure shows in both parts of the result: an empty converter and the invalid unit.
  EXPECT_FALSE(c2);
  EXPECT_EQ(o2, INVALID_UNIT());
}

namespace {

orvmetric::OrvMetricPtr record(const char* name, const char* unit, FieldValue value) {
  orvmetric::MetaMap meta;
  // A null unit leaves the meta entry out altogether, which is not the same as an empty text.
  if (unit) meta.set("unit", std::string(unit));
  orvmetric::FieldMap fields;
  // Index 0 is the empty alternative; it yields a record with no "value" field.
  if (value.index() != 0) fields.set("value", value);
  auto m = std::make_shared<orvmetric::OrvMetric>(name, orvmetric::TagMap(), std::move(meta), std::move(fields),
                                                  orvcore::Time());
  return m;
}

}  // namespace

TEST(UnitsTest, RouterUnitStep) {
  struct C {
    const char* unit;
    FieldValue value;
    const char* target;  // mapped prefix text, nullptr for no entry
    bool normalize;
    FieldValue wantValue;
    const char* wantUnit;
  };
  // An empty target is the base prefix, so 1500 MB/s becomes 1.5e9 B/s, whereas a null target
  // means the metric has no entry. An unknown target such as "X" changes nothing. A text value
  // stays as it is while its unit still becomes GB. Normalizing alone only rewrites the unit's
  // spelling, and together with a target both apply: 3 GBytes become 3000 MB.
  const C cases[] = {
      {"MB/s", 1500.0, "G", false, 1.5, "GB/s"},
      {"MB/s", int64_t(1500), "G", false, int64_t(1), "GB/s"},
      {"MB/s", 1500.0, "", false, 1.5e9, "B/s"},
      {"MB/s", 1500.0, "X", false, 1500.0, "MB/s"},
      {"s", 2.0, "m", false, 2000.0, "ms"},
      {"s", 2.0, "u", false, 2e6, "us"},
      {"MB", std::string("big"), "G", false, std::string("big"), "GB"},
      {"MB", FieldValue(), "G", false, FieldValue(), "MB"},  // no "value" field: left as it is
      {"pizza", 1.0, "G", false, 1.0, "pizza"},
      {"GBytes/s", 1.0, nullptr, true, 1.0, "GB/s"},
      {"pizza", 1.0, nullptr, true, 1.0, "pizza"},
      {"GBytes", 3.0, "M", true, 3000.0, "MB"},
      {"GBytes", 3.0, nullptr, false, 3.0, "GBytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + " -> " + (c.target ? c.target : "(none)"));
    auto m = record("metric_a", c.unit, c.value);
    orvcore::FlatMap<std::string> change;
    if (c.target) change.set("metric_a", std::string(c.target));
    // An entry for another metric keeps the map from being empty and must have no effect on
    // metric_a.
    change.set("other", std::string("K"));
    PrepareUnit(*m, c.normalize, change);
    auto [v, found] = m->GetField("value");
    // For the row without a value both sides have index 0, which also shows that no field was
    // added.
    EXPECT_EQ(v.index(), c.wantValue.index());
    if (std::holds_alternative<double>(v)) EXPECT_DOUBLE_EQ(std::get<double>(v), std::get<double>(c.wantValue));
    else EXPECT_EQ(v, c.wantValue);
    EXPECT_EQ(m->GetMeta("unit").first, c.wantUnit);
  }
  // A record without a unit is not touched.
  auto m = record("metric_a", nullptr, 1.0);
  // Both normalizing and a matching entry are active here, so only the absent unit can be what
  // keeps the record unchanged.
  PrepareUnit(*m, true, orvcore::FlatMap<std::string>{{"metric_a", "G"}});
  EXPECT_FALSE(m->HasMeta("unit"));
  EXPECT_EQ(std::get<double>(m->GetField("value").first), 1.0);
}
