/*
 * Pins the text forms of durations, floating-point numbers and quoted strings with tables of input
 * and expected result. Durations are checked in both directions, as a count of nanoseconds in 64
 * bits, up to the largest value that fits.
 */
#include "pkg/orvCore/timeutil.h"

#include <gtest/gtest.h>

#include "pkg/orvCore/textform.h"

using orvcore::Duration;

TEST(ParseDuration, AcceptsTheDurationForms) {
  // Units add up: "1h2m3s4ms5us6ns" is 3723 seconds plus 4'005'006 ns.
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"10s", 10'000'000'000},     {"500ms", 500'000'000},       {"1m30s", 90'000'000'000},
      {"-5s", -5'000'000'000},     {".5s", 500'000'000},         {"1.5h", 5'400'000'000'000},
      {"0", 0},                    {"+2us", 2'000},              {"3\xC2\xB5s", 3'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},                    {"2.000000001s", 2'000'000'001},
      {"9223372036854775807ns", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto d = orvcore::ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

// A number needs its unit, with "0" as the exception above. The two large inputs overflow: one is
// INT64_MAX plus one, and 3000000h is 1.08e19 ns.
TEST(ParseDuration, RejectsWhatIsNoDuration) {
  for (const char* bad : {"", "10", "s", "1x", "1.s.", "abc", "-", ".s", "1s2", "9223372036854775808ns", "3000000h",
                          " 1s", "1s "}) {
    EXPECT_FALSE(orvcore::ParseDuration(bad).has_value()) << bad;
  }
}

// Below a second one fitting unit is used; from a minute on the smaller units stay even when zero,
// as in "1h0m0s".
TEST(FormatDuration, DefaultTextForm) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {{0, "0s"},
               {1, "1ns"},
               {1500, "1.5\xC2\xB5s"},
               {500'000'000, "500ms"},
               {90'000'000'000, "1m30s"},
               {-5'000'000'000, "-5s"},
               {3'600'000'000'000, "1h0m0s"},
               {5'400'500'000'000, "1h30m0.5s"}};
  for (const auto& c : cases) EXPECT_EQ(orvcore::FormatDuration(Duration(c.ns)), c.text) << c.ns;
}

// Plain digits hold for 0.0001 and 123456.7, while 0.00001 and 1e6 take an exponent of at least
// two digits.
TEST(FormatFloat, ShortestWithExponentRule) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.5, "0.5"},       {1e6, "1e+06"},         {1234567.0, "1.234567e+06"}, {123456.7, "123456.7"},
               {100000, "100000"}, {0.0001, "0.0001"},     {0.00001, "1e-05"},          {-2.5, "-2.5"},
               {0, "0"},           {1.0 / 3, "0.3333333333333333"}, {1e21, "1e+21"},    {42, "42"}};
  for (const auto& c : cases) EXPECT_EQ(orvcore::FormatFloat64(c.v), c.text) << c.v;
  // Widened to double, 1.1f would print as 1.100000023841858, so it needs the 32-bit form.
  EXPECT_EQ(orvcore::FormatFloat32(1.1f), "1.1");
  EXPECT_EQ(orvcore::FormatFloat64(1.0 / 0.0), "+Inf");
}

TEST(Quote, EscapesLikeQ) {
  EXPECT_EQ(orvcore::Quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(orvcore::Quote("gr\xC3\xBC\xC3\x9F"), "\"gr\xC3\xBC\xC3\x9F\"");
  EXPECT_EQ(orvcore::Quote("\xFF"), "\"\\xff\"");
  // The literal is split because the hex escape would otherwise take the b as a further digit.
  EXPECT_EQ(orvcore::Quote("a\xC2\x85" "b"), "\"a\\u0085b\"");
}
