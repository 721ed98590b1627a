/*
 * Runs a router on small JSON configs and compares what leaves its output queue with expected
 * text, timestamps and error log entries. Most tests build a RouterRig, which writes the config to
 * a temporary directory, connects one output and two input queues and starts the router. Records
 * go into the collector or receiver queue, pass the rules and are read back from the output, while
 * a manual ticker supplies interval times and triggers aggregation. Closing the router before a
 * last look at the output makes the absence of further records a firm result. The init and close
 * tests build the router directly, without starting it.
 */
#include "internal/metricRouter/metricRouter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/metricRouter/routerTestUtil.h"
#include "pkg/orvLogger/orvLogger.h"
#include "support/testProcess.h"
#include "support/harness.h"

using routertest::Metric;
using routertest::RecvWithin;

namespace {

// Puts this machine's short host name wherever an expected text says HOST, so the tables hold on
// any machine.
std::string withHost(std::string s) {
  const std::string host = routertest::ShortHostname();
  // The search resumes behind the inserted name. Resuming at p would loop forever on a host whose
  // own name contains HOST.
  for (size_t p = s.find("HOST"); p != std::string::npos; p = s.find("HOST", p + host.size()))
    s.replace(p, 4, host);
  return s;
}

// A router on a config text with its three queues, started.
struct RouterRig {
  // A refused config leaves router null and the reason in initErr, with no queue connected and
  // nothing started, so a test must assert router before it sends or waits. Outputs and inputs are
  // added before Start, which makes the first record sent meet the complete set-up.
  explicit RouterRig(const std::string& config) {
    path = routertest::Write(dir, "router.json", config);
    // Time moves only when a test calls the ticker, so no interval ends by itself between a send
    // and the matching check.
    ticker = std::make_shared<routertest::ManualTicker>();
    auto [r, err] = metricrouter::New(ticker, &wg, path);
    initErr = err;
    router = std::move(r);
    if (!router) return;
    router->AddOutput(out);
    router->AddCollectorInput(coll);
    router->AddReceiverInput(recv);
    router->Start();
  }
  // Also covers a test that leaves early through a failed ASSERT: the router is closed while the
  // queues, ticker and wait group it works with still exist.
  ~RouterRig() { Close(); }
  // May be called more than once: the reset leaves router null, so the destructor's call after an
  // explicit one does nothing. Afterwards only the queues may be used, not router.
  void Close() {
    if (router) router->Close();
    router.reset();
  }

  testsupport::TempDir dir;
  std::string path;
  std::shared_ptr<routertest::ManualTicker> ticker;
  orvchan::WaitGroup wg;
  orvcore::Error initErr;
  // Holds far more records than any test here sends, so the router does not have to wait for a
  // reader and Close can finish before the test collects the rest. The rig never closes this
  // queue; what was forwarded stays readable after Close.
  orvmetric::MetricChan out = orvmetric::MakeMetricChan(1000);
  orvmetric::MetricChan coll = orvmetric::MakeMetricChan(200);
  orvmetric::MetricChan recv = orvmetric::MakeMetricChan(200);
  // Declared after the wait group and the queues, so it would be destroyed before them even
  // without the explicit Close.
  std::unique_ptr<metricrouter::MetricRouter> router;
};

struct Input {
  char from;  // 'c' collector queue, 'r' receiver queue
  orvmetric::OrvMetricPtr m;
};

// One row of the rules table: a config, the records fed to it, and the complete set of records and
// error entries that must result.
struct RouterCase {
  const char* name;
  std::string config;
  std::vector<Input> inputs;  // the last input of each queue must be forwarded
  std::vector<std::string> want;  // text forms of the outputs ("HOST": the short host name)
  // Counts load and run together. A condition that does not compile adds one entry, one that fails
  // on evaluation adds one per record: "nosuch > 1" against two records plus the broken "value >"
  // gives 2 + 1 = 3.
  int wantErrors = 0;             // error entries
};

TEST(MetricRouter, RulesTable) {
  using orvmetric::FieldValue;
  // In the row on lookup order, the first record's tag name=x hides its real name m, the second's
  // field value 5 hides the tag value 1, and the third's meta unit B hides the tag KB, so all
  // three are dropped. The fourth has meta unit KB in front of its tag B, so "unit == 'B'" is
  // false and it alone comes out.
  const std::vector<RouterCase> cases = {
      {"defaults set the hostname tag and keep the time",
       "{}",
       {{'c', Metric("cpu_load", {{"type", "node"}}, {}, 1.5)}},
       {"Name: cpu_load, Tags: map[hostname:HOST type:node], Meta: map[], fields: map[value:1.5], Timestamp: 1000"}},
      {"hostname_tag names the tag",
       R"j({"hostname_tag": "host"})j",
       {{'c', Metric("cpu_load", {}, {}, 1.5)}},
       {"Name: cpu_load, Tags: map[host:HOST], Meta: map[], fields: map[value:1.5], Timestamp: 1000"}},
      {"drop list sees the name before renaming",
       R"j({"drop_metrics": ["a"], "rename_metrics": {"a": "b"}})j",
       {{'c', Metric("a", {}, {}, 1.0)}, {'c', Metric("b", {}, {}, 2.0)}},
       {"Name: b, Tags: map[hostname:HOST], Meta: map[], fields: map[value:2], Timestamp: 1000"}},
      {"rename, then the prefix change of the new name",
       R"j({"rename_metrics": {"a": "b"}, "change_unit_prefix": {"b": "G"}})j",
       {{'c', Metric("a", {}, {{"unit", "MB/s"}}, 1500.0)}},
       {"Name: b, Tags: map[hostname:HOST], Meta: map[oldname:a unit:GB/s], fields: map[value:1.5], Timestamp: 1000"}},
      {"a prefix change keyed by the old name does not apply",
       R"j({"rename_metrics": {"a": "b"}, "change_unit_prefix": {"a": "G"}})j",
       {{'c', Metric("a", {}, {{"unit", "MB/s"}}, 1500.0)}},
       {"Name: b, Tags: map[hostname:HOST], Meta: map[oldname:a unit:MB/s], fields: map[value:1500], Timestamp: "
        "1000"}},
      {"rename applies the tag rules again on the new name",
       R"j({"rename_metrics": {"a": "b"}, "add_tags": [{"key": "renamed", "value": "yes", "if": "name == 'b'"}]})j",
       {{'c', Metric("a", {}, {}, 1.0)}},
       {"Name: b, Tags: map[hostname:HOST renamed:yes], Meta: map[oldname:a], fields: map[value:1], Timestamp: 1000"}},
      {"receiver records get no host name tag and keep their time",
       "{}",
       {{'r', Metric("rx", {{"type", "node"}}, {}, 1.0, 77)}},
       {"Name: rx, Tags: map[type:node], Meta: map[], fields: map[value:1], Timestamp: 77"}},
      {"drop_metrics_if on a field value",
       R"j({"drop_metrics_if": ["value > 100"]})j",
       {{'c', Metric("x", {}, {}, 200.0)}, {'r', Metric("x", {}, {}, 300.0)}, {'c', Metric("y", {}, {}, 50.0)},
        {'r', Metric("z", {}, {}, 5.0)}},
       {"Name: y, Tags: map[hostname:HOST], Meta: map[], fields: map[value:50], Timestamp: 1000",
        "Name: z, Tags: map[], Meta: map[], fields: map[value:5], Timestamp: 1000"}},
      {"the second add rule sees the tag the first one set",
       R"j({"add_tags": [{"key": "a", "value": "1", "if": "*"}, {"key": "b", "value": "2", "if": "a == '1'"}]})j",
       {{'c', Metric("m", {}, {}, 1.0)}},
       {"Name: m, Tags: map[a:1 b:2 hostname:HOST], Meta: map[], fields: map[value:1], Timestamp: 1000"}},
      {"a '*' rule applies to receiver records too",
       R"j({"add_tags": [{"key": "site", "value": "x", "if": "*"}]})j",
       {{'r', Metric("rx", {}, {}, 1.0)}},
       {"Name: rx, Tags: map[site:x], Meta: map[], fields: map[value:1], Timestamp: 1000"}},
      {"delete rules run after the add rules",
       R"j({"add_tags": [{"key": "a", "value": "1", "if": "*"}],
           "delete_tags": [{"key": "a", "if": "name == 'gone'"}, {"key": "type", "if": "*"}]})j",
       {{'c', Metric("gone", {{"type", "node"}}, {}, 1.0)}, {'c', Metric("stay", {{"type", "node"}}, {}, 1.0)}},
       {"Name: gone, Tags: map[hostname:HOST], Meta: map[], fields: map[value:1], Timestamp: 1000",
        "Name: stay, Tags: map[a:1 hostname:HOST], Meta: map[], fields: map[value:1], Timestamp: 1000"}},
      {"a condition on a tag the record lacks: an error per record, rule skipped",
       R"j({"add_tags": [{"key": "k", "value": "v", "if": "missing == 'x'"}]})j",
       {{'c', Metric("m1", {}, {}, 1.0)}, {'c', Metric("m2", {}, {}, 1.0)}},
       {"Name: m1, Tags: map[hostname:HOST], Meta: map[], fields: map[value:1], Timestamp: 1000",
        "Name: m2, Tags: map[hostname:HOST], Meta: map[], fields: map[value:1], Timestamp: 1000"},
       2},
      {"a failing drop condition counts as false; one that does not compile is reported once",
       R"j({"drop_metrics_if": ["nosuch > 1", "value >"]})j",
       {{'c', Metric("m", {}, {}, 1.0)}, {'c', Metric("m", {}, {}, 2.0)}},
       {"Name: m, Tags: map[hostname:HOST], Meta: map[], fields: map[value:1], Timestamp: 1000",
        "Name: m, Tags: map[hostname:HOST], Meta: map[], fields: map[value:2], Timestamp: 1000"},
       3},
      {"conditions see fields before meta before tags before the name",
       R"j({"drop_metrics_if": ["name == 'x'", "value == 5", "unit == 'B'"]})j",
       {{'c', Metric("m", {{"name", "x"}}, {}, 1.0)},
        {'c', Metric("m", {{"value", "1"}}, {}, 5.0)},
        {'c', Metric("m", {{"unit", "KB"}}, {{"unit", "B"}}, 1.0)},
        {'c', Metric("m", {{"unit", "B"}}, {{"unit", "KB"}}, 1.0)}},
       {"Name: m, Tags: map[hostname:HOST unit:B], Meta: map[unit:KB], fields: map[value:1], Timestamp: 1000"}},
      {"the record itself is the variable metric",
       R"j({"drop_metrics_if": ["metric.HasTag('drop')"]})j",
       {{'c', Metric("m", {{"drop", "1"}}, {}, 1.0)}, {'c', Metric("k", {}, {}, 1.0)}},
       {"Name: k, Tags: map[hostname:HOST], Meta: map[], fields: map[value:1], Timestamp: 1000"}},
      {"normalize_units rewrites readable units only",
       R"j({"normalize_units": true})j",
       {{'c', Metric("a", {}, {{"unit", "GBytes/s"}}, 1.0)}, {'c', Metric("b", {}, {{"unit", "pizza"}}, 1.0)}},
       {"Name: a, Tags: map[hostname:HOST], Meta: map[unit:GB/s], fields: map[value:1], Timestamp: 1000",
        "Name: b, Tags: map[hostname:HOST], Meta: map[unit:pizza], fields: map[value:1], Timestamp: 1000"}},
      {"max_forward 0 still forwards everything",
       R"j({"max_forward": 0})j",
       {{'c', Metric("a", {}, {}, 1.0)}, {'c', Metric("b", {}, {}, 1.0)}, {'r', Metric("c", {}, {}, 1.0)}},
       {"Name: a, Tags: map[hostname:HOST], Meta: map[], fields: map[value:1], Timestamp: 1000",
        "Name: b, Tags: map[hostname:HOST], Meta: map[], fields: map[value:1], Timestamp: 1000",
        "Name: c, Tags: map[], Meta: map[], fields: map[value:1], Timestamp: 1000"}},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Starts before the rig exists and stops after it is gone, so entries written while loading
    // the config and while closing count towards wantErrors as well.
    harness::LogCapture cap;
    {
      RouterRig rig(tc.config);
      ASSERT_TRUE(rig.router) << rig.initErr.message();
      // Anything other than 'c' goes to the receiver queue.
      for (const auto& in : tc.inputs) (in.from == 'c' ? rig.coll : rig.recv)->Send(in.m);
      std::vector<std::string> got;
      // Waits for exactly as many records as are expected. As the last input of each queue is a
      // forwarded one, its arrival shows that the dropped ones queued before it have been decided
      // too.
      for (size_t i = 0; i < tc.want.size(); ++i) {
        auto m = RecvWithin(rig.out);
        ASSERT_TRUE(m) << "output " << i << " missing";
        got.push_back(m->String());
      }
      // The router must have ended before the check for extras; otherwise a wrongly forwarded
      // record could still arrive after the queue was found empty.
      rig.Close();
      orvmetric::OrvMetricPtr extra;
      // Only a result of 1 means that a record was taken, so the check accepts every other result
      // as "nothing there". The message text is built only on failure.
      EXPECT_NE(rig.out->TryRecv(extra), 1) << "unexpected output " << (extra ? extra->String() : "");
      std::vector<std::string> want;
      for (const auto& w : tc.want) want.push_back(withHost(w));
      // Collector and receiver records reach the output in no fixed order between the queues, so
      // both lists are compared sorted. The table therefore does not check the order of
      // forwarding.
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
    cap.Stop();
    EXPECT_EQ(static_cast<int>(cap.Errors().size()), tc.wantErrors) << ::testing::PrintToString(cap.Errors());
  }
}

// A condition that compiles but fails for a record names its rule after the
// evaluator's text, so the administrator finds the rule in the file.
TEST(MetricRouter, FailingConditionNamesItsRule) {
  harness::LogCapture cap;
  {
    RouterRig rig(R"j({"add_tags": [{"key": "a", "value": "1", "if": "*"}, {"key": "k", "value": "v", "if": "missing == 'x'"}],
                      "drop_metrics_if": ["other > 1"]})j");
    ASSERT_TRUE(rig.router) << rig.initErr.message();
    rig.coll->Send(Metric("m", {}, {}, 1.0));
    // The record must still come out: a drop condition that fails on evaluation does not drop, and
    // a failing add rule only leaves its tag unset.
    ASSERT_TRUE(RecvWithin(rig.out));
  }
  cap.Stop();
  // Stops the test before the indexing below if an entry is missing.
  ASSERT_EQ(cap.Errors().size(), 2u) << ::testing::PrintToString(cap.Errors());
  EXPECT_NE(cap.Errors()[0].find("other"), std::string::npos) << cap.Errors()[0];
  // The drop entry comes first because drop conditions are evaluated before the add rules, so the
  // order of these entries also pins the order of the steps.
  EXPECT_TRUE(cap.Errors()[0].ends_with(" drop_metrics_if[0]]")) << cap.Errors()[0];
  EXPECT_NE(cap.Errors()[1].find("missing"), std::string::npos) << cap.Errors()[1];
  // The index is the rule's position in its own list, counted from 0: the "*" rule is add_tags[0],
  // which makes the failing one add_tags[1].
  EXPECT_TRUE(cap.Errors()[1].ends_with(" add_tags[1] \"if\"]")) << cap.Errors()[1];
}

TEST(MetricRouter, IntervalTimestampFollowsTheTicks) {
  RouterRig rig(R"j({"interval_timestamp": true})j");
  ASSERT_TRUE(rig.router);
  ASSERT_EQ(rig.ticker->Channels(), 1u);
  // Before the first tick the records carry the time of Start.
  orvcore::Time afterStart = orvcore::Now();
  rig.coll->Send(Metric("a", {}, {}, 1.0, 5));
  auto m = RecvWithin(rig.out);
  ASSERT_TRUE(m);
  EXPECT_LE(m->Time(), afterStart);
  EXPECT_GT(m->Time(), afterStart - std::chrono::seconds(10));

  const orvcore::Time t1 = orvcore::FromUnix(1700000000);
  rig.ticker->Tick(t1);  // returns once the router took it
  rig.coll->Send(Metric("b", {}, {}, 1.0, 5));
  rig.recv->Send(Metric("c", {}, {}, 1.0, 5));
  // The two records come from different queues and may arrive in either order, so the loop makes
  // the same check on both and only names the record on failure.
  for (int i = 0; i < 2; ++i) {
    m = RecvWithin(rig.out);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Time(), t1) << m->Name();
  }
}

TEST(MetricRouter, WithoutIntervalTimestampNoTickQueueIsRegistered) {
  RouterRig rig("{}");
  ASSERT_TRUE(rig.router);
  // Tick delivery waits for the router to take the tick, so a queue registered without need would
  // be one more thing the ticker has to serve.
  EXPECT_EQ(rig.ticker->Channels(), 0u);
}

TEST(MetricRouter, AggregationResultsComeBackThroughTheRules) {
  // Dropped collector records still reach the cache; results get the host
  // name tag, the '*' rules and the drop decision.
  RouterRig rig(R"j({
    "num_cache_intervals": 1,
    "drop_metrics_if": ["name == 'x'", "name == 'dropped_result'"],
    "add_tags": [{"key": "site", "value": "a", "if": "*"}],
    "interval_aggregates": [
      {"name": "x_count", "function": "len(values)", "if": "metric.Name() == 'x'", "tags": {"type": "node"}},
      {"name": "dropped_result", "function": "sum(values)", "if": "true", "tags": {}}
    ]})j");
  ASSERT_TRUE(rig.router) << rig.initErr.message();
  ASSERT_EQ(rig.ticker->Channels(), 2u);  // the cache's (twice); no interval_timestamp
  for (int i = 0; i < 3; ++i) rig.coll->Send(Metric("x", {}, {}, 1.0));
  // Sent last in the same queue and not dropped, so receiving it shows that the three x records
  // before it were taken before the tick ends the interval.
  rig.coll->Send(Metric("y", {}, {}, 2.0));
  auto y = RecvWithin(rig.out);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->Name(), "y");

  const orvcore::Time t1 = orvcore::FromUnix(1700000100);
  rig.ticker->Tick(t1);
  auto r = RecvWithin(rig.out);
  ASSERT_TRUE(r);
  // len(values) gives 3 although no x record ever reached the output. The result carries the
  // tick's time, the type tag from its own rule, and the site and hostname tags added on its way
  // through the router.
  EXPECT_EQ(r->String(), withHost("Name: x_count, Tags: map[hostname:HOST site:a type:node], Meta: map[], fields: "
                                  "map[value:3], Timestamp: " +
                                  std::to_string(orvcore::UnixNano(t1))));
  // The second aggregate, with the sum 3 * 1 + 2 = 5, matches a drop condition. Closing first
  // ensures that it would be in the queue by now if it had been let through.
  rig.Close();
  orvmetric::OrvMetricPtr extra;
  // extra is null when nothing was taken, but the message is evaluated only if the check fails,
  // and then a record is there.
  EXPECT_NE(rig.out->TryRecv(extra), 1) << extra->String();
}

// The ticker stops between the cache's two hand-overs of the last tick: the
// last interval's aggregates still reach the output when the router closes.
TEST(MetricRouter, LastIntervalAggregatesForwardedAtClose) {
  RouterRig rig(R"j({"num_cache_intervals": 1,
    "interval_aggregates": [{"name": "x_count", "function": "len(values)", "if": "true", "tags": {"type": "node"}}]})j");
  ASSERT_TRUE(rig.router) << rig.initErr.message();
  for (int i = 0; i < 2; ++i) rig.coll->Send(Metric("x", {}, {}, 1.0));
  // Both records must have come through before the half tick, so that they belong to the interval
  // it ends and the count is 2.
  ASSERT_TRUE(RecvWithin(rig.out));
  ASSERT_TRUE(RecvWithin(rig.out));
  const orvcore::Time t = orvcore::FromUnix(1700000200);
  rig.ticker->HalfTick(t);
  rig.Close();
  orvmetric::OrvMetricPtr r;
  // No waiting here: Close has returned, so the aggregate must already be in the queue.
  ASSERT_EQ(rig.out->TryRecv(r), 1);
  EXPECT_EQ(r->String(), withHost("Name: x_count, Tags: map[hostname:HOST type:node], Meta: map[], fields: "
                                  "map[value:2], Timestamp: " +
                                  std::to_string(orvcore::UnixNano(t))));
}

TEST(MetricRouter, InitFailuresAndRefusedRules) {
  // Separates configs that are refused as a whole, which give an error and no router, from those
  // where only one rule is left out and a router still results.
  struct C {
    const char* name;
    std::string config;  // empty: no file
    bool ok;
    // Part of the text of the single error entry; for left-out rules it includes the list name and
    // the index, so a wrong index fails the row.
    std::string entry;
  };
  const std::vector<C> cases = {
      {"missing file", "", false, "no such file or directory"},
      {"not JSON", "{ \"max_forward\": ", false, "parse error"},
      {"key of the wrong kind", R"j({"max_forward": "50"})j", false, "max_forward"},
      {"tag rule of the wrong kind", R"j({"add_tags": [{"key": 1}]})j", false, "key"},
      {"refused aggregation rule is left out", R"j({"num_cache_intervals": 1, "interval_aggregates": [
         {"name": "bad", "function": "sum(values)", "if": "(("}]})j",
       true, "router.json: interval_aggregates[0] \"if\" \"((\" does not compile, rule left out:"},
      {"an aggregation function that does not compile, without cache too", R"j({"interval_aggregates": [
         {"name": "bad", "function": "sum(values", "if": "true"}]})j",
       true, "interval_aggregates[0] \"function\" \"sum(values\" does not compile, rule left out:"},
      {"a drop condition that does not compile", R"j({"drop_metrics_if": ["name == 'a'", "name =~ '^cpu_guest' &&"]})j",
       true, "drop_metrics_if[1] \"name =~ '^cpu_guest' &&\" does not compile, rule left out:"},
      {"an add rule that does not compile", R"j({"add_tags": [{"key": "a", "value": "1", "if": "*"},
         {"key": "a", "value": "1", "if": "true"}, {"key": "k", "value": "v", "if": "((("}]})j",
       true, "add_tags[2] \"if\" \"(((\" does not compile, rule left out:"},
      {"a delete rule without a condition", R"j({"delete_tags": [{"key": "k"}]})j",
       true, "delete_tags[0] \"if\" \"\" does not compile, rule left out:"},
      {"\"*\" is no drop condition", R"j({"drop_metrics_if": ["*"]})j",
       true, "drop_metrics_if[0] \"*\" does not compile, rule left out:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // An empty config writes nothing, so the path names a file that does not exist.
    std::string path = c.config.empty() ? dir.path() + "/absent.json" : routertest::Write(dir, "router.json", c.config);
    harness::LogCapture cap;
    auto ticker = std::make_shared<routertest::ManualTicker>();
    orvchan::WaitGroup wg;
    auto [r, err] = metricrouter::New(ticker, &wg, path);
    cap.Stop();
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    EXPECT_EQ(static_cast<bool>(err), !c.ok);
    // Exactly one entry per row: a problem must be neither silent nor reported twice, and the
    // router is not started, so a bad rule has to show at load time.
    ASSERT_EQ(cap.Errors().size(), 1u) << ::testing::PrintToString(cap.Errors());
    EXPECT_NE(cap.Errors()[0].find(c.entry), std::string::npos) << cap.Errors()[0];
    if (!c.ok) {
      EXPECT_NE(cap.Errors()[0].find("MetricRouter"), std::string::npos) << cap.Errors()[0];
    }
  }
}

TEST(MetricRouter, CloseWithoutStartAndTwice) {
  testsupport::TempDir dir;
  auto ticker = std::make_shared<routertest::ManualTicker>();
  orvchan::WaitGroup wg;
  auto [r, err] = metricrouter::New(ticker, &wg, routertest::Write(dir, "r.json", R"j({"num_cache_intervals": 2})j"));
  ASSERT_TRUE(r);
  r->Close();
  // The router is kept after the first Close, unlike in RouterRig, so this really reaches Close a
  // second time on the same object.
  r->Close();
  // Nothing may remain registered in the wait group, or an owner waiting on it at shutdown would
  // hang.
  EXPECT_EQ(wg.Count(), 0);
}

}  // namespace

// A reload puts new rules in force for the records that follow, without
// losing one; keys that need a restart are refused and change nothing.
TEST(MetricRouter, ReloadPutsNewRulesInForce) {
  RouterRig rig(R"j({"add_tags": [{"key": "gen", "value": "1", "if": "*"}]})j");
  ASSERT_TRUE(rig.router) << rig.initErr.message();
  rig.coll->Send(Metric("a", {}, {}, 1.0));
  auto m = RecvWithin(rig.out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->String(), withHost("Name: a, Tags: map[gen:1 hostname:HOST], Meta: map[], fields: map[value:1], "
                                  "Timestamp: 1000"));

  // Begins only after the first record, so the entries counted below come from the two reloads and
  // the records after them.
  harness::LogCapture cap;
  routertest::Write(rig.dir, "router.json",
                    R"j({"hostname_tag": "host", "add_tags": [{"key": "gen", "value": "2", "if": "*"}],
                         "drop_metrics_if": ["name == 'gone'", "((("]})j");
  // Success despite the broken "(((" condition: as at first load, such a rule is left out and
  // logged, and the rest of the file takes effect.
  ASSERT_FALSE(rig.router->Reload(rig.path));
  // "gone" goes first, so if the new drop rule were not in force it would turn up where b is
  // expected and fail the comparison.
  for (const char* n : {"gone", "b", "c"}) rig.coll->Send(Metric(n, {}, {}, 2.0));
  for (const char* n : {"b", "c"}) {
    m = RecvWithin(rig.out);
    ASSERT_TRUE(m) << n;
    EXPECT_EQ(m->String(), withHost(std::string("Name: ") + n +
                                    ", Tags: map[gen:2 host:HOST], Meta: map[], fields: map[value:2], Timestamp: 1000"));
  }

  routertest::Write(rig.dir, "router.json", R"j({"interval_timestamp": true, "num_cache_intervals": 2})j");
  orvcore::Error err = rig.router->Reload(rig.path);
  // All the keys that stand in the way are named in one message, not just the first one found.
  EXPECT_EQ(err.message(), "changes to interval_timestamp, num_cache_intervals need a restart");
  rig.coll->Send(Metric("d", {}, {}, 3.0));
  m = RecvWithin(rig.out);
  ASSERT_TRUE(m);
  // The refused file has no hostname_tag, so applying even part of it could have brought back the
  // default tag "hostname". Finding "host" shows that the rules of the previous reload are still
  // in force.
  EXPECT_TRUE(m->HasTag("host"));
  rig.Close();
  cap.Stop();
  // One entry for the whole span: the broken condition is logged when the rules are loaded and not
  // again for the records that follow, and the refused reload reports through its return value
  // only.
  ASSERT_EQ(cap.Errors().size(), 1u) << ::testing::PrintToString(cap.Errors());
  EXPECT_NE(cap.Errors()[0].find("drop_metrics_if[1] \"(((\" does not compile"), std::string::npos);
}
