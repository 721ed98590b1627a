/*
 * Tests the arithmetic behind the LIKWID metrics without any hardware counters. BuildEventset
 * turns a configuration into a working set with one row of results per hardware thread, the tests
 * fill in made-up counts, and calcEventsetMetrics evaluates the formulas and queues the records.
 * The values it computes stay in the working set, where calcGlobalMetrics finds them, so event
 * sets have to be calculated before global metrics. Expected numbers follow from A = 10*(t+1), B =
 * t and a time of 2 seconds for thread t.
 */
#include "collectors/likwidMetricCalc.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "support/harness.h"

namespace {

using collectors::likwid::LikwidCalcContext;
using collectors::likwid::LikwidCollectorEventsetConfig;
using collectors::likwid::LikwidCollectorMetricConfig;
using collectors::likwid::LikwidEventsetConfig;
using collectors::likwid::LikwidThreads;
using harness::Drain;
using harness::Tag;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 2 sockets x 2 cores x 2 hardware threads, numbered as Linux does: the
// siblings of core c on socket s are s*2+c and s*2+c+4.
LikwidThreads eightThreads() {
  LikwidThreads t;
  // For example, cpu 5 is on core 5 % 4 = 1 and socket 1 / 2 = 0, while cpu 6 is on core 2 and
  // socket 1.
  for (int cpu = 0; cpu < 8; ++cpu) {
    t.cpulist.push_back(cpu);
    t.cpu2tid.emplace_back(cpu, cpu);
    t.tid2core.push_back(cpu % 4);
    t.tid2socket.push_back((cpu % 4) / 2);
  }
  // Maps each socket to its first hardware thread: socket 0 to thread 0, socket 1 to thread 2.
  // Metrics of type socket are evaluated at these threads.
  t.sock2tid = {{0, 0}, {1, 2}};
  return t;
}

// The flags for core, socket and node totals keep their defaults; tests that want totals set them
// on the result.
LikwidCollectorMetricConfig metric(std::string name, std::string calc, std::string type, bool publish = true) {
  LikwidCollectorMetricConfig m;
  m.name = std::move(name);
  m.calc = std::move(calc);
  m.type = std::move(type);
  m.publish = publish;
  return m;
}

// Everything one calculation needs. ctx holds pointers to threads and meta of the same object, so
// these two are declared, and thereby initialised, before it. A copy of a Calc would still point
// into the original.
struct Calc {
  LikwidThreads threads = eightThreads();
  orvmetric::MetaMap meta{{"group", "PerfCounter"}};
  LikwidCalcContext ctx{&threads, 2e9, &meta, false};
  orvmetric::MetricChan q = harness::Queue();
  harness::LogCapture log;

  // A measured set with counters A = 10*(t+1) and B = t (thread index t),
  // and time 2 seconds.
  LikwidEventsetConfig measured(const LikwidCollectorEventsetConfig& cfg) {
    LikwidEventsetConfig w;
    // Sizes the result table and sets it to zero; the loop below may index it only after this
    // call.
    collectors::likwid::BuildEventset(cfg, 0, threads.cpulist.size(), w);
    for (int t = 0; t < 8; ++t) {
      // Looks the counter up by name, because eorder is sorted and need not match the order in the
      // configuration. For thread 3 this gives A = 40 and B = 3.
      for (size_t i = 0; i < w.eorder.size(); ++i) w.Result(t, i) = w.eorder[i] == "A" ? 10.0 * (t + 1) : t;
      // Two variables follow the counters in each row, and the first of them is the measured time.
      w.Result(t, w.vars.size() - 2) = 2.0;
    }
    return w;
  }
  std::vector<orvmetric::OrvMetricPtr> run(const LikwidCollectorEventsetConfig& cfg, LikwidEventsetConfig& w) {
    // Takes the working set by reference and leaves the computed values in it, which the test of
    // global metrics relies on.
    collectors::likwid::calcEventsetMetrics(ctx, cfg, w, orvcore::Duration(0), q);
    return Drain(q);
  }
};

LikwidCollectorEventsetConfig setOf(std::vector<LikwidCollectorMetricConfig> metrics) {
  LikwidCollectorEventsetConfig s;
  // B is listed before A on purpose of no formula: results are found by name, and BuildEventset
  // puts A first.
  s.events = {{"B", "EV_B"}, {"A", "EV_A"}};
  s.metrics = std::move(metrics);
  return s;
}

// "type:type-id=value" per record, in the order sent.
std::vector<std::string> summary(const std::vector<orvmetric::OrvMetricPtr>& recs) {
  std::vector<std::string> v;
  for (const auto& m : recs) {
    double d = 0;
    orvmetric::AsFloat64(*m->FindField("value"), d);
    // Whole numbers print without a decimal point and infinity prints as inf, which is the form
    // used in the expected lists.
    v.push_back(Tag(m, "type") + ":" + Tag(m, "type-id") + "=" + fmt::format("{}", d));
  }
  return v;
}

TEST(LikwidMetricCalc, EventStringsFollowTheByteOrderOfTheCounterNames) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> events;
    std::string estr;
    std::vector<std::string> eorder;
  } cases[] = {
      {{{"PMC0", "INSTR_RETIRED_ANY"}}, "INSTR_RETIRED_ANY:PMC0", {"PMC0"}},
      {{{"B", "Y"}, {"A", "X"}}, "X:A,Y:B", {"A", "B"}},
      {{{"PMC2", "E2"}, {"PMC10", "E10"}, {"FIXC0", "F"}}, "F:FIXC0,E10:PMC10,E2:PMC2", {"FIXC0", "PMC10", "PMC2"}},
      {{{"a", "lower"}, {"B", "upper"}}, "upper:B,lower:a", {"B", "a"}},
      {{}, "", {}},
  };
  // The comparison is by bytes, not by number or alphabet: PMC10 comes before PMC2 because '1' is
  // less than '2', and B before a because capitals have lower codes.
  for (const auto& c : cases) {
    LikwidCollectorEventsetConfig cfg;
    cfg.events = c.events;
    LikwidEventsetConfig w;
    collectors::likwid::BuildEventset(cfg, 3, 4, w);
    EXPECT_EQ(w.estr, c.estr);
    EXPECT_EQ(w.eorder, c.eorder);
    EXPECT_EQ(w.internal, 3);
    EXPECT_EQ(w.gid, -1);
    // Each of the 4 threads has one value per counter and two more, so a single counter gives 4 *
    // (1 + 2) = 12 values.
    ASSERT_EQ(w.results.size(), 4 * (c.eorder.size() + 2));
    for (double r : w.results) EXPECT_EQ(r, 0.0);
  }
}

TEST(LikwidMetricCalc, FormulaCheckEvaluatesWithEveryVariableAtOne) {
  struct Case {
    std::string formula;
    std::vector<std::string> vars;
    bool ok;
  } cases[] = {
      {"A/time", {"A", "time"}, true},
      {"1.0E-06*(A+B)/time", {"A", "B", "time"}, true},
      {"A/(B-1)", {"A", "B"}, true},  // infinity still passes
      {"(A-1)/(B-1)", {"A", "B"}, true},  // NaN too
      {"A/C", {"A", "B"}, false},     // unknown variable
      {"A +* B", {"A", "B"}, false},  // does not compile
      {"", {"A"}, false},
      {"nosuchfunction(A)", {"A"}, false},
  };
  // The check asks whether a formula can be evaluated, not whether its value is finite. With every
  // variable at 1, A/(B-1) is 1/0 and still passes, while an unknown name, a syntax error or an
  // empty text fails.
  for (const auto& c : cases) EXPECT_EQ(collectors::likwid::testLikwidMetricFormula(c.formula, c.vars), c.ok) << c.formula;
}

TEST(LikwidMetricCalc, EachTypeHasItsScopeAndTags) {
  struct Case {
    std::string type;
    std::vector<std::string> records;
  } cases[] = {
      {"hwthread",
       {"hwthread:0=5", "hwthread:1=10", "hwthread:2=15", "hwthread:3=20", "hwthread:4=25", "hwthread:5=30",
        "hwthread:6=35", "hwthread:7=40"}},
      {"core", {"core:0=5", "core:1=10", "core:2=15", "core:3=20", "core:4=25", "core:5=30", "core:6=35", "core:7=40"}},
      {"memoryDomain",
       {"memoryDomain:0=5", "memoryDomain:1=10", "memoryDomain:2=15", "memoryDomain:3=20", "memoryDomain:4=25",
        "memoryDomain:5=30", "memoryDomain:6=35", "memoryDomain:7=40"}},
      // A socket metric is computed from the counts of each socket's first hardware thread.
      {"socket", {"socket:0=5", "socket:1=15"}},
      {"node",
       {"node:<none>=5", "node:<none>=10", "node:<none>=15", "node:<none>=20", "node:<none>=25", "node:<none>=30",
        "node:<none>=35", "node:<none>=40"}},
  };
  // With A/time thread 0 gives 10 / 2 = 5 and thread 2 gives 30 / 2 = 15, the two values of the
  // socket case. The core, memoryDomain and node types still send one record per hardware thread,
  // and node records carry no type-id.
  for (const auto& c : cases) {
    Calc k;
    auto m = metric("rate", "A/time", c.type);
    m.unit = "MFLOP/s";
    auto cfg = setOf({m});
    auto w = k.measured(cfg);
    auto recs = k.run(cfg, w);
    EXPECT_EQ(summary(recs), c.records) << c.type;
    for (const auto& r : recs) {
      EXPECT_EQ(r->Name(), "rate");
      EXPECT_EQ(harness::Meta(r, "group"), "PerfCounter");
      EXPECT_EQ(harness::Meta(r, "unit"), "MFLOP/s");
      // The calculation adds the unit to the given meta data but no source.
      EXPECT_EQ(harness::Meta(r, "source"), "<none>");
      // The records of one calculation share a single time stamp.
      EXPECT_EQ(r->Time(), recs[0]->Time());
    }
    EXPECT_TRUE(k.log.Errors().empty());
  }
}

TEST(LikwidMetricCalc, TotalsPerCoreSocketAndNode) {
  struct Case {
    std::string what;
    std::string type;
    bool core, socket, node;
    std::vector<std::string> totals;  // after the per-domain records
  } cases[] = {
      // Thread t has A = 10*(t+1): the core of threads 0 and 4 sums 10 + 50.
      {"core", "hwthread", true, false, false, {"core:0=60", "core:1=80", "core:2=100", "core:3=120"}},
      {"socket", "hwthread", false, true, false, {"socket:0=140", "socket:1=220"}},
      {"node", "hwthread", false, false, true, {"node:<none>=360"}},
      {"all three in order", "hwthread", true, true, true,
       {"core:0=60", "core:1=80", "core:2=100", "core:3=120", "socket:0=140", "socket:1=220", "node:<none>=360"}},
      // A socket metric sums only over its scope, the sockets' first threads (0 and 2).
      {"socket scope", "socket", true, true, true, {"core:0=10", "core:2=30", "socket:0=10", "socket:1=30", "node:<none>=40"}},
  };
  // Socket 0 has threads 0, 1, 4 and 5, so its total is 10 + 20 + 50 + 60 = 140; socket 1 has the
  // others with 30 + 40 + 70 + 80 = 220. Together they make the node total of 360.
  for (const auto& c : cases) {
    Calc k;
    auto m = metric("a", "A", c.type);
    m.send_core_total_values = c.core;
    m.send_socket_total_values = c.socket;
    m.send_node_total_values = c.node;
    auto cfg = setOf({m});
    auto w = k.measured(cfg);
    auto got = summary(k.run(cfg, w));
    // The per-domain records come first, two for a socket metric and eight otherwise; they are
    // skipped so that just the totals are compared.
    const size_t perDomain = c.type == "socket" ? 2 : 8;
    ASSERT_EQ(got.size(), perDomain + c.totals.size()) << c.what;
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(perDomain), got.end()), c.totals) << c.what;
  }
}

TEST(LikwidMetricCalc, InvalidValuesNaNInfinityAndEmptyFormulas) {
  struct Case {
    std::string what;
    std::string calc;
    bool invalidToZero;
    bool publish;
    bool nodeTotal;
    std::vector<std::string> records;
    std::string error;
  } cases[] = {
      // Thread 0 has B = 0: A/B is +infinity there, B/B is NaN there.
      {"infinity sent as it is", "A/B", false, true, false,
       {"hwthread:0=inf", "hwthread:1=20", "hwthread:2=15", "hwthread:3=13.333333333333334", "hwthread:4=12.5",
        "hwthread:5=12", "hwthread:6=11.666666666666666", "hwthread:7=11.428571428571429"}, ""},
      {"infinity to zero", "-A/B", true, true, false,
       {"hwthread:0=0", "hwthread:1=-20", "hwthread:2=-15", "hwthread:3=-13.333333333333334", "hwthread:4=-12.5",
        "hwthread:5=-12", "hwthread:6=-11.666666666666666", "hwthread:7=-11.428571428571429"}, ""},
      {"NaN never sent, not added to the total", "B/B", false, true, true,
       {"hwthread:1=1", "hwthread:2=1", "hwthread:3=1", "hwthread:4=1", "hwthread:5=1", "hwthread:6=1", "hwthread:7=1",
        "node:<none>=7"}, ""},
      {"NaN to zero", "B/B", true, true, false,
       {"hwthread:0=0", "hwthread:1=1", "hwthread:2=1", "hwthread:3=1", "hwthread:4=1", "hwthread:5=1", "hwthread:6=1",
        "hwthread:7=1"}, ""},
      {"empty formula: only the node total of nothing", "", false, true, true, {"node:<none>=0"}, ""},
      {"not published: no records and no totals", "A", false, false, true, {}, ""},
      {"evaluation error: 0 and one entry per thread", "A/C", false, true, false,
       {"hwthread:0=0", "hwthread:1=0", "hwthread:2=0", "hwthread:3=0", "hwthread:4=0", "hwthread:5=0", "hwthread:6=0",
        "hwthread:7=0"}, "Calculation for metric m failed:"},
  };
  // At thread 3, A/B is 40 / 3 = 13.33. In the NaN case with a node total, thread 0 drops out and
  // the other seven ones add up to 7. An empty formula sends no thread records, yet its total is
  // still sent as 0.
  for (const auto& c : cases) {
    Calc k;
    // Must be set before the run, as it decides whether NaN and infinity are replaced by 0.
    k.ctx.invalidToZero = c.invalidToZero;
    auto m = metric("m", c.calc, "hwthread", c.publish);
    m.send_node_total_values = c.nodeTotal;
    auto cfg = setOf({m});
    auto w = k.measured(cfg);
    EXPECT_EQ(summary(k.run(cfg, w)), c.records) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(k.log.Errors().empty()) << c.what;
    } else {
      // C is no variable of the set, so the formula fails anew at each of the eight threads and
      // each failure is logged.
      ASSERT_EQ(k.log.Errors().size(), 8u) << c.what;
      EXPECT_NE(k.log.Errors()[0].find(c.error), std::string::npos) << k.log.Errors()[0];
    }
  }
}

TEST(LikwidMetricCalc, TimeAndInverseClockAreFormulaVariables) {
  Calc k;
  // inverseClock is 1 / basefreq, so 1/inverseClock gives back 2.4e9, and time/inverseClock is 2 *
  // 2.4e9 = 4.8e9.
  k.ctx.basefreq = 2.4e9;
  auto cfg = setOf({metric("clock", "1/inverseClock", "socket"), metric("cycles", "time/inverseClock", "socket")});
  auto w = k.measured(cfg);
  // Records are grouped by metric: both sockets of the first metric come before those of the
  // second.
  EXPECT_EQ(summary(k.run(cfg, w)), (std::vector<std::string>{"socket:0=2400000000", "socket:1=2400000000",
                                                              "socket:0=4800000000", "socket:1=4800000000"}));
}

TEST(LikwidMetricCalc, GlobalMetricsSeeTheEventSetMetricsOfTheirThread) {
  Calc k;
  // Set 1: flops per thread, and a socket-scoped metric (values only at threads 0 and 2).
  auto cfg1 = setOf({metric("flops", "A", "hwthread", false), metric("sock", "B+100", "socket", false),
                     metric("shadowed", "1", "hwthread", false)});
  // Set 2: bandwidth per thread; its "shadowed" replaces set 1's.
  auto cfg2 = setOf({metric("bw", "B", "hwthread", false), metric("shadowed", "2", "hwthread", false)});
  // The global calculation reads these very elements, so the runs below must work on them and not
  // on separate copies.
  std::vector<LikwidEventsetConfig> sets{k.measured(cfg1), k.measured(cfg2)};
  k.run(cfg1, sets[0]);
  k.run(cfg2, sets[1]);

  struct Case {
    LikwidCollectorMetricConfig g;
    std::vector<std::string> records;
    size_t errors;
  } cases[] = {
      {metric("intensity", "flops/(bw+1)", "node"),
       {"node:<none>=10", "node:<none>=10", "node:<none>=10", "node:<none>=10", "node:<none>=10", "node:<none>=10",
        "node:<none>=10", "node:<none>=10"}, 0},
      {metric("both", "flops+shadowed", "hwthread"),
       {"hwthread:0=12", "hwthread:1=22", "hwthread:2=32", "hwthread:3=42", "hwthread:4=52", "hwthread:5=62",
        "hwthread:6=72", "hwthread:7=82"}, 0},
      {metric("persock", "sock*2", "socket"), {"socket:0=200", "socket:1=204"}, 0},
      // A socket-scoped value does not exist at the other threads: 0 and an entry each.
      {metric("sockall", "sock", "hwthread"),
       {"hwthread:0=100", "hwthread:1=0", "hwthread:2=102", "hwthread:3=0", "hwthread:4=0", "hwthread:5=0",
        "hwthread:6=0", "hwthread:7=0"}, 6},
      {metric("noclock", "flops*inverseClock", "socket"), {"socket:0=0", "socket:1=0"}, 2},
      {metric("empty", "", "socket"), {"socket:0=0", "socket:1=0"}, 2},
      {metric("quiet", "flops", "socket", false), {}, 0},
  };
  // For thread t, flops/(bw+1) is 10*(t+1)/(t+1) = 10. In "both" the later set's shadowed counts,
  // so thread 0 gives 10 + 2 = 12. sock is B+100, that is 100 at thread 0 and 102 at thread 2, and
  // doubling gives 200 and 204.
  for (const auto& c : cases) {
    // The cases share one Calc and its log, so earlier entries have to go before errors are
    // counted.
    k.log.Clear();
    // Global formulas see the metrics of the sets but not inverseClock, which gives 0 and an error
    // per socket. An empty formula is an error here too, unlike in an event set, where it is
    // skipped quietly.
    collectors::likwid::calcGlobalMetrics(k.ctx, {c.g}, sets, sets.size(), orvcore::Duration(0), k.q);
    auto recs = Drain(k.q);
    EXPECT_EQ(summary(recs), c.records) << c.g.name;
    EXPECT_EQ(k.log.Errors().size(), c.errors) << c.g.name;
    for (const auto& r : recs) EXPECT_EQ(r->Name(), c.g.name);
  }
}

}  // namespace
