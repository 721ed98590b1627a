/*
 * Runs the collector on fixture trees and checks the records of one reading and the errors it
 * logs. Each test makes a Scope for its tree before Init and then reads through readOnce, since
 * the Scope supplies both the tree and the captured log. A bad word costs its own metric, a
 * missing file costs all of them, and neither makes Init fail.
 */
#include "collectors/loadavgMetric.h"

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/configEntry.h"

using namespace harness;
using collectors::LoadavgCollector;
using namespace std::chrono_literals;

namespace {
// Uses a new queue for each call, so the result holds the records of this reading alone.
std::vector<orvmetric::OrvMetricPtr> readOnce(LoadavgCollector& c) {
  auto q = Queue();
  c.Read(0s, q);
  return Drain(q);
}
}  // namespace

TEST(Loadavg, ValuesKindsTagsAndMeta) {
  Scope s(Fixture("loadavg/ok"));
  LoadavgCollector c;
  ASSERT_FALSE(c.Init(support::Entry("{}")));
  EXPECT_EQ(c.Name(), "LoadavgCollector");
  auto recs = readOnce(c);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(std::get<double>(*Select(recs, "load_one")[0]->FindField("value")), 0.52);
  EXPECT_EQ(std::get<double>(*Select(recs, "load_five")[0]->FindField("value")), 0.58);
  EXPECT_EQ(std::get<double>(*Select(recs, "load_fifteen")[0]->FindField("value")), 0.59);
  // The process counts must be int64_t while the loads are double: std::get throws on the other
  // type, so these lines check the kind as well as the number.
  EXPECT_EQ(std::get<int64_t>(*Select(recs, "proc_run")[0]->FindField("value")), 2);
  EXPECT_EQ(std::get<int64_t>(*Select(recs, "proc_total")[0]->FindField("value")), 1234);
  for (const auto& m : recs) {
    EXPECT_EQ(m->Tags(), (orvmetric::TagMap{{"type", "node"}}));
    EXPECT_EQ(m->Meta(), (orvmetric::MetaMap{{"source", "LoadavgCollector"}, {"group", "LOAD"}}));
  }
  EXPECT_TRUE(s.log.Errors().empty());
}

TEST(Loadavg, ExcludeMetrics) {
  Scope s(Fixture("loadavg/ok"));
  LoadavgCollector c;
  ASSERT_FALSE(c.Init(support::Entry(R"({"exclude_metrics": ["proc_total", "load_five"]})")));
  auto recs = readOnce(c);
  EXPECT_EQ(recs.size(), 3u);
  EXPECT_TRUE(Select(recs, "proc_total").empty());
  EXPECT_TRUE(Select(recs, "load_five").empty());
}

TEST(Loadavg, BadWordsCostOnlyTheirMetric) {
  struct Case {
    const char* tree;
    // Records left of the usual five: two bad words leave 5 - 2 = 3, and in the cut file only one
    // word still parses.
    size_t records;
    std::vector<std::string> errors;
  } cases[] = {
      {"loadavg/bad", 3,
       {"[Read(): Failed to convert 'x' to float64: parsing \"x\": invalid syntax]",
        "[Read(): Failed to convert 'abc' to float64: parsing \"abc\": invalid syntax]"}},
      // A file cut short is read up to where it ends.
      {"loadavg/truncated", 1,
       {"[Read(): Failed to convert '0.58\\n' to float64: parsing \"0.58\\n\": invalid syntax]",
        "[Read(): Failed to convert '' to float64: parsing \"\": invalid syntax]"}},
  };
  for (const Case& k : cases) {
    Scope s(Fixture(k.tree));
    LoadavgCollector c;
    ASSERT_FALSE(c.Init(support::Entry("{}")));
    EXPECT_EQ(readOnce(c).size(), k.records) << k.tree;
    // At least one, because several words missing after the cut can give the same message for ''.
    for (const auto& e : k.errors) EXPECT_GE(s.log.CountError(e), 1u) << k.tree << ": " << e;
  }
}

TEST(Loadavg, Failures) {
  LoadavgCollector c;
  {
    Scope s(Fixture("loadavg/ok"));
    EXPECT_TRUE(c.Init(support::Entry(R"({"exclude_metrics": {}})")));
    EXPECT_TRUE(readOnce(c).empty());  // never initialised
  }
  Scope s(Fixture("empty"));
  // The collector refused above now takes a valid configuration: a failed Init does not spoil the
  // object.
  ASSERT_FALSE(c.Init(support::Entry("{}")));
  EXPECT_TRUE(readOnce(c).empty());
  const std::string path = Fixture("empty") + "/proc/loadavg";
  EXPECT_EQ(s.log.CountError("[LoadavgCollector|"), 1u);
  EXPECT_EQ(s.log.CountError("[Read(): Failed to read file '" + path + "': open " + path +
                               ": no such file or directory]"),
            1u);
}
