/*
 * Checks how rules turn a batch of records into new metrics: a rule's condition picks records and
 * its function computes one value from them. The tests add rules first, call Eval directly with a
 * start time, an end time and the records, and then drain the output channel that NewAggregator
 * was given. No ticker or cache thread is involved, so TryRecv can read the results without
 * waiting. Failures inside Eval come back only as log entries, which is why a LogCapture surrounds
 * the calls whose errors matter.
 */
#include "internal/metricAggregator/metricAggregator.h"

#include <gtest/gtest.h>

#include "internal/metricRouter/routerTestUtil.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvTopology/orvTopology.h"
#include "support/harness.h"

using routertest::CountContaining;
using routertest::Metric;

namespace {

using orvmetric::FieldValue;
using orvmetric::OrvMetricPtr;

// The arguments of one AddAggregation call, in call order. A tag or meta value of "<copy>" is not
// taken literally but filled in from the matching records.
struct Rule {
  std::string name, function, cond;
  orvmetric::TagMap tags;
  orvmetric::MetaMap meta;
};

// One table row. An empty want means that Eval must send nothing, and an empty wantErrors that it
// must log no error.
struct AggCase {
  const char* name;
  std::vector<Rule> rules;
  std::vector<OrvMetricPtr> records;
  std::vector<std::string> want;        // text forms of the results, in order
  std::vector<std::string> wantErrors;  // one substring per expected error entry, in order
};

// Start of the evaluated interval. Results carry this time, not the end: 100 s gives the stamp
// 100000000000 in nanoseconds.
const orvcore::Time kStart = orvcore::FromUnix(100);
const std::string kStamp = std::to_string(orvcore::UnixNano(kStart));

// Gives a record built without a value one of an exact kind, such as int32_t. It changes the
// record it is handed and returns the same pointer, so the call can stand inside an initializer
// list.
OrvMetricPtr withField(OrvMetricPtr m, FieldValue v) {
  m->AddField("value", std::move(v));
  return m;
}

TEST(MetricAggregator, EvalTable) {
  // Values 1, 2, 3 and 4, whose average is 10 / 4 = 2.5. The first case puts a record of another
  // name with value 100 among them; if the condition let it through, the average would be 110 / 5
  // = 22.
  std::vector<OrvMetricPtr> loads;
  for (int i = 0; i < 4; ++i) loads.push_back(Metric("cpu_load", {{"type", "hwthread"}}, {{"unit", "%"}}, 1.0 + i));

  // Two rows need a closer look. With values 7 (integer), 1.5 and 2.5 the wanted sum is 4, the two
  // floats alone, plus one logged error. In the "<copy>" row the third record has no type tag, so
  // the second one supplies "socket", and the tag "gone" is absent from the result.
  const std::vector<AggCase> cases = {
      {"average of float values, <copy> meta",
       {{"cpu_load_avg", "avg(values)", "metric.Name() == 'cpu_load'", {{"type", "node"}}, {{"unit", "<copy>"}}}},
       {loads[0], loads[1], Metric("other", {}, {}, 100.0), loads[2], loads[3]},
       {"Name: cpu_load_avg, Tags: map[type:node], Meta: map[unit:%], fields: map[value:2.5], Timestamp: " + kStamp},
       {}},
      {"sum of 64-bit integers stays an integer",
       {{"s", "sum(values)", "true", {}, {}}},
       {Metric("a", {}, {}, int64_t{2}), Metric("b", {}, {}, int64_t{3})},
       {"Name: s, Tags: map[], Meta: map[], fields: map[value:5], Timestamp: " + kStamp + " (int)"},
       {}},
      {"sum of 32-bit integers is an invalid result kind",
       {{"s", "sum(values)", "true", {}, {}}},
       {withField(Metric("a", {}, {}, {}), int32_t{2}), withField(Metric("b", {}, {}, {}), int32_t{3})},
       {},
       {"invalid type"}},
      {"unsigned values are not collected",
       {{"s", "sum(values)", "true", {}, {}}},
       {Metric("a", {}, {}, uint64_t{2}), Metric("b", {}, {}, uint64_t{3})},
       {},
       {"[COLLECT ADD VALUE 2 FAILED]", "[COLLECT ADD VALUE 3 FAILED]"}},
      {"matches without a value field: nothing, silently",
       {{"s", "sum(values)", "true", {}, {}}},
       {Metric("a", {}, {}, {}), Metric("b", {}, {}, {})},
       {},
       {}},
      {"a failing function ends the evaluation",
       {{"first", "getCpuCore(1)", "true", {}, {}}, {"second", "sum(values)", "true", {}, {}}},
       {Metric("a", {}, {}, 1.0)},
       {},
       {"[EVALUATE first METRICS 1 CALC getCpuCore(1) : function 'getCpuCore' accepts only an 'int' cpuid]"}},
      {"<copy> takes the last match that has the key and leaves out absent keys",
       {{"r", "len(values)", "true", {{"type", "<copy>"}, {"gone", "<copy>"}, {"fixed", "x"}}, {}}},
       {Metric("a", {{"type", "node"}}, {}, 1.0), Metric("b", {{"type", "socket"}}, {}, 1.0),
        Metric("c", {}, {}, 1.0)},
       {"Name: r, Tags: map[fixed:x type:socket], Meta: map[], fields: map[value:3], Timestamp: " + kStamp + " (int)"},
       {}},
      {"values of several kinds: the first kind is used",
       {{"s", "sum(values)", "true", {}, {}}},
       {Metric("a", {}, {}, int64_t{7}), Metric("b", {}, {}, 1.5), Metric("c", {}, {}, 2.5)},
       {"Name: s, Tags: map[], Meta: map[], fields: map[value:4], Timestamp: " + kStamp},
       {"Collected values of different types"}},
      {"a condition that fails for a record does not select it",
       {{"s", "sum(values)", "metric.Name() == 'a' || nosuch", {}, {}}},
       {Metric("a", {}, {}, 1.0), Metric("b", {}, {}, 2.0)},
       {"Name: s, Tags: map[], Meta: map[], fields: map[value:1], Timestamp: " + kStamp},
       {"[COLLECT s COND metric.Name() == \"a\" || nosuch :"}},
      {"match keeps % for the pattern; constants and metrics are visible",
       {{"n", "len(metrics) + numHWThreads * 0", "match('cpu%d+', metric.Name())", {{"host", "<copy>"}}, {}}},
       {Metric("cpu12", {}, {}, 1.0), Metric("cpux", {}, {}, 1.0)},
       {"Name: n, Tags: map[], Meta: map[], fields: map[value:0], Timestamp: " + kStamp},
       {}},
      {"min, max and median keep the kind of the values",
       {{"lo", "min(values)", "true", {}, {}}, {"hi", "max(values)", "true", {}, {}},
        {"mid", "median(values)", "true", {}, {}}},
       {Metric("a", {}, {}, int64_t{3}), Metric("b", {}, {}, int64_t{1}), Metric("c", {}, {}, int64_t{2})},
       {"Name: lo, Tags: map[], Meta: map[], fields: map[value:1], Timestamp: " + kStamp + " (int)",
        "Name: hi, Tags: map[], Meta: map[], fields: map[value:3], Timestamp: " + kStamp + " (int)",
        "Name: mid, Tags: map[], Meta: map[], fields: map[value:2], Timestamp: " + kStamp + " (int)"},
       {}},
      {"text and boolean results",
       {{"t", "hostname", "true", {}, {}}, {"b", "len(values) > 0", "true", {}, {}}},
       {Metric("a", {}, {}, true)},
       {"Name: t, Tags: map[], Meta: map[], fields: map[value:" + routertest::ShortHostname() +
        "], Timestamp: " + kStamp},
       {"invalid type"}},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Room for 16 results, more than the rules of any row can produce, so no result is discarded
    // here.
    auto out = orvmetric::MakeMetricChan(16);
    auto [agg, err] = metricaggregator::NewAggregator(out);
    ASSERT_FALSE(err) << err.message();
    // Rules go in before the capture starts, so the captured errors stem from Eval alone.
    for (const auto& r : tc.rules) ASSERT_FALSE(agg->AddAggregation(r.name, r.function, r.cond, r.tags, r.meta));
    harness::LogCapture cap;
    // The end differs from the start, so a result stamped with the wrong one fails the text
    // comparison.
    agg->Eval(kStart, orvcore::FromUnix(110), tc.records);
    cap.Stop();
    std::vector<std::string> got;
    OrvMetricPtr m;
    // Integer results are marked, as the text form does not tell 5 from 5.0.
    while (out->TryRecv(m) == 1) {
      const FieldValue* v = m->FindField("value");
      got.push_back(m->String() + (v && orvmetric::KindOf(*v) == orvmetric::ValueKind::Int64 ? " (int)" : ""));
    }
    EXPECT_EQ(got, tc.want);
    // Must be an ASSERT: the loop below indexes wantErrors by the position of the captured error,
    // which is valid only when both have the same length.
    ASSERT_EQ(cap.Errors().size(), tc.wantErrors.size()) << ::testing::PrintToString(cap.Errors());
    for (size_t i = 0; i < cap.Errors().size(); ++i) {
      // Evaluation errors are logged under this component name, while rejected rules are logged
      // under MetricAggregator, as the next test shows.
      EXPECT_NE(cap.Errors()[i].find("[MetricCache|"), std::string::npos) << cap.Errors()[i];
      EXPECT_NE(cap.Errors()[i].find(tc.wantErrors[i]), std::string::npos) << cap.Errors()[i];
    }
  }
}

TEST(MetricAggregator, AddReplaceAndDeleteRules) {
  auto out = orvmetric::MakeMetricChan(16);
  auto [agg, err] = metricaggregator::NewAggregator(out);
  ASSERT_FALSE(err);
  ASSERT_FALSE(agg->AddAggregation("a", "sum(values)", "true", {}, {}));
  ASSERT_FALSE(agg->AddAggregation("b", "sum(values)", "true", {}, {}));
  // The name is the key: adding "a" again replaces its function and condition and keeps its place
  // ahead of "b".
  ASSERT_FALSE(agg->AddAggregation("a", "max(values)", "name == 'x'", {{"t", "1"}}, {}));
  auto rules = agg->Rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Name, "a");
  EXPECT_EQ(rules[0].Function, "max(values)");
  EXPECT_EQ(rules[0].Condition, "name == \"x\"");  // single quotes prepared
  EXPECT_EQ(rules[1].Name, "b");

  auto derr = agg->DeleteAggregation("nope");
  ASSERT_TRUE(derr);
  EXPECT_EQ(derr.message(), "no aggregation for metric name nope");
  EXPECT_FALSE(agg->DeleteAggregation("a"));
  ASSERT_EQ(agg->Rules().size(), 1u);
  EXPECT_EQ(agg->Rules()[0].Name, "b");

  // One rule has a broken condition, the other an unknown function. Both must be refused when
  // added, not at the first Eval.
  harness::LogCapture cap;
  auto e1 = agg->AddAggregation("c", "sum(values)", "((", {}, {});
  auto e2 = agg->AddAggregation("d", "nosuchfunction(values)", "true", {}, {});
  cap.Stop();
  EXPECT_TRUE(e1);
  EXPECT_TRUE(e2);
  ASSERT_EQ(cap.Errors().size(), 2u);
  EXPECT_NE(cap.Errors()[0].find("[MetricAggregator|"), std::string::npos) << cap.Errors()[0];
  EXPECT_NE(cap.Errors()[0].find("Cannot add aggregation, invalid if condition (( :"), std::string::npos)
      << cap.Errors()[0];
  EXPECT_NE(cap.Errors()[1].find("Cannot add aggregation, invalid function condition nosuchfunction(values) :"),
            std::string::npos)
      << cap.Errors()[1];
  // Only "b" is left, so a refused rule leaves no trace in the list.
  EXPECT_EQ(agg->Rules().size(), 1u);
}

TEST(MetricAggregator, FullOutputDiscardsCountsAndLogs) {
  // Eval never waits: with one free slot the second result is discarded,
  // counted and reported.
  auto out = orvmetric::MakeMetricChan(1);
  auto [agg, err] = metricaggregator::NewAggregator(out);
  ASSERT_FALSE(err);
  ASSERT_FALSE(agg->AddAggregation("a", "sum(values)", "true", {}, {}));
  ASSERT_FALSE(agg->AddAggregation("b", "sum(values)", "true", {}, {}));
  harness::LogCapture cap;
  agg->Eval(kStart, kStart, {Metric("x", {}, {}, 1.0)});
  cap.Stop();
  EXPECT_EQ(agg->Discarded(), 1u);
  EXPECT_EQ(CountContaining(cap.Errors(), "discarded aggregation results: 1 total: 1"), 1)
      << ::testing::PrintToString(cap.Errors());
  OrvMetricPtr m;
  // The result of "a" took the only slot because rules are evaluated in the order they were added,
  // so "b" was the one dropped.
  ASSERT_EQ(out->TryRecv(m), 1);
  EXPECT_EQ(m->Name(), "a");
}

TEST(MetricAggregator, ConstantsDescribeTheNode) {
  auto out = orvmetric::MakeMetricChan(16);
  auto [agg, err] = metricaggregator::NewAggregator(out);
  ASSERT_FALSE(err);
  // Packs five constants into one number by decimal weight, so a single result checks them
  // together. With 8 threads, 1 socket, 1 domain, 1 die and SMT width 2 it is 80000 + 1000 + 100 +
  // 10 + 2 = 81112.
  ASSERT_FALSE(agg->AddAggregation(
      "c", "numHWThreads * 10000 + numSockets * 1000 + numNumaDomains * 100 + numDies * 10 + smtWidth", "true", {},
      {}));
  // The formula never reads the record; it is there to give the rule a match that has a value,
  // since matches without one yield no result.
  agg->Eval(kStart, orvcore::FromUnix(110), {Metric("x", {}, {}, 1.0)});
  const auto ci = orvtopology::CpuInfo();
  OrvMetricPtr m;
  ASSERT_EQ(out->TryRecv(m), 1);
  double v = 0;
  // Converts to double, so the check does not depend on whether the formula gave an integer or a
  // float.
  ASSERT_TRUE(orvmetric::AsFloat64(*m->FindField("value"), v));
  EXPECT_EQ(v, ci.NumHWthreads * 10000 + ci.NumSockets * 1000 + ci.NumNumaDomains * 100 + ci.NumDies * 10 +
                   ci.SMTWidth);
}

}  // namespace
