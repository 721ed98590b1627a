/*
 * Runs the LIKWID collector against a fake library that logs calls with their thread ids, counts
 * by known formulas, and can be told to fail or halt in a named function. The fixture builds a
 * small node under a temporary root and loads its topology before a collector starts. Many tests
 * call Init first, then reset the fake and clear the log, so that only what Read does is judged.
 * Tests that interfere with a running measurement put Read on a second thread, halt it at a gate,
 * make the change, and release it.
 */
#include "collectors/likwidMetric.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "support/harness.h"
#include "collectors/customCmdMetric.h"
#include "collectors/likwidTestUtil.h"
#include "pkg/orvTopology/orvTopology.h"
#include "support/fakeCommand.h"
#include "support/sysfsTopology.h"
#include "support/testProcess.h"

namespace {

using harness::Drain;
using Lines = std::vector<std::string>;

const std::string kFake = std::string(ORV_TEST_BIN_DIR) + "/fakelibs/fakelikwid.so";
// The expected lock messages contain the name nobody, so this id has to resolve to that name on
// the test machine.
constexpr uid_t kNobody = 65534;

// Matches by prefix, so "HPMaddThread" counts the calls for all threads while "HPMaddThread(0)"
// counts those for one.
size_t count(const Lines& calls, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
    return c.compare(0, prefix.size(), prefix) == 0;
  }));
}

// A node of 2 sockets x 2 cores x 2 hardware threads (cpu0 to cpu7) with a
// bios_limit of 2.4 GHz, a lock file of our own, and the fake library.
class LikwidCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteCpuTopology(dir.file("root"), {.sockets = 2, .coresPerSocket = 2, .threadsPerCore = 2});
    likwidtest::Put(testsupport::CpuDir(dir.file("root"), 0) + "/cpufreq/bios_limit", "2400000\n");
    // The root is set before Reload because the topology is read from it. Doing it the other way
    // round would load the topology of the previous root.
    hostfs::SetRoot(dir.file("root"));
    orvtopology::Reload();
    fake.setSocketFirst(0, 0);
    fake.setSocketFirst(1, 2);
    // Created by the test's own user, which is the owner the collector accepts. Tests of the lock
    // protocol hand it to someone else.
    testsupport::WriteFile(lockfile, "");
  }
  void TearDown() override {
    // Both steps are needed to keep the fake node from leaking into later tests in the same
    // process.
    hostfs::SetRoot("");
    orvtopology::Reload();
  }

  // The collector's JSON with members added to the fake library and lock file.
  std::string config(const std::string& members) const {
    // Callers pass bare members without surrounding braces or a leading comma; the comma is added
    // only when there is something to separate.
    return R"({"liblikwid_path": ")" + kFake + R"(", "lockfile_path": ")" + lockfile + "\"" +
           (members.empty() ? "" : ", " + members) + "}";
  }
  // One set: counter A counts 10*(t+1) (event EV_10), B counts t+1.
  static std::string oneSet(const std::string& metrics = R"({"name": "a", "calc": "A+B", "type": "socket", "publish": true})") {
    // B is listed before A on purpose: the library must receive the events ordered by counter
    // name, as "EV_10:A,EV_1:B". The default metric is per socket, so a good Read gives 2 records.
    return R"("eventsets": [{"events": {"B": "EV_1", "A": "EV_10"}, "metrics": [)" + metrics + "]}]";
  }
  size_t errors(const std::string& part) {
    return log.CountError(part);
  }
  // Draining the queue after the Read means that each call returns the records of that Read alone.
  // The default duration of zero keeps the tests fast.
  std::vector<orvmetric::OrvMetricPtr> read(collectors::LikwidCollector& c, orvcore::Duration d = orvcore::Duration(0)) {
    c.Read(d, q);
    return Drain(q);
  }

  // Must stay ahead of `lockfile`, whose initialiser uses it: members are initialised in the order
  // of their declaration.
  testsupport::TempDir dir;
  std::string lockfile = dir.file("likwid.lock");
  likwidtest::Fake fake{kFake};
  harness::LogCapture log;
  orvmetric::MetricChan q = harness::Queue();
};

TEST_F(LikwidCollectorTest, ReadMeasuresEverySetAndMapsCountersToVariables) {
  collectors::LikwidCollector c;
  ASSERT_FALSE(c.Init(config(
      R"("eventsets": [
           {"events": {"B": "EV_1", "A": "EV_10"},
            "metrics": [{"name": "a_per_s", "calc": "A/time", "type": "hwthread", "publish": true, "unit": "1/s"}]},
           {"events": {"PMC0": "EV_3"},
            "metrics": [{"name": "p", "calc": "PMC0", "type": "socket", "publish": true}]}],
         "globalmetrics": [{"name": "g", "calc": "a_per_s + p", "type": "socket", "publish": true}])")));
  EXPECT_EQ(c.Name(), "LikwidCollector");
  EXPECT_FALSE(c.Parallel());
  EXPECT_TRUE(c.Initialized());
  auto recs = read(c);
  // Thread index t counts 10*(t+1) on EV_10 over 2 seconds, 3*(t+1) on EV_3.
  EXPECT_EQ(harness::Select(recs, "a_per_s").size(), 8u);
  // Thread index 5 counts 10*(5+1) = 60, and 60 over 2 seconds is 30.
  EXPECT_EQ(harness::One(recs, "a_per_s", "type-id", "5"), 30);
  EXPECT_EQ(harness::Meta(harness::Select(recs, "a_per_s")[0], "unit"), "1/s");
  // Socket 1 takes its value from thread index 2, as set with setSocketFirst(1, 2): 3*(2+1) = 9.
  EXPECT_EQ(harness::One(recs, "p", "type-id", "1"), 9);
  // The global metric sees metric values of the same socket: index 0 gives 10/2 = 5 for a_per_s
  // and 3 for p.
  EXPECT_EQ(harness::One(recs, "g", "type-id", "0"), 5 + 3);
  // Index 2 gives 30/2 = 15 for a_per_s and 9 for p.
  EXPECT_EQ(harness::One(recs, "g", "type-id", "1"), 15 + 9);
  // One record per hardware thread for a_per_s, one per socket for p and for g.
  EXPECT_EQ(recs.size(), 8u + 2 + 2);
  EXPECT_TRUE(log.Errors().empty()) << log.Errors()[0];

  // The sets are measured one after the other, each set up, counted and released.
  Lines calls = fake.Calls();
  // Skips the calls that Init made; the first perfmon_init belongs to the Read.
  auto from = std::find(calls.begin(), calls.end(), "perfmon_init(8:0,1,2,3,4,5,6,7)");
  ASSERT_NE(from, calls.end());
  Lines steps;
  for (auto it = from; it != calls.end(); ++it)
    if (it->rfind("perfmon_getLast", 0) != 0) steps.push_back(*it);
  // Counters are read twice between start and stop. Each set has its own init and finalize, which
  // is why both are set up under index 0.
  EXPECT_EQ(steps, (Lines{"perfmon_init(8:0,1,2,3,4,5,6,7)", "perfmon_addEventSet(EV_10:A,EV_1:B)",
                          "perfmon_setupCounters(0)", "perfmon_startCounters()", "perfmon_readCounters()",
                          "perfmon_readCounters()", "perfmon_stopCounters()", "perfmon_finalize()",
                          "perfmon_init(8:0,1,2,3,4,5,6,7)", "perfmon_addEventSet(EV_3:PMC0)", "perfmon_setupCounters(0)",
                          "perfmon_startCounters()", "perfmon_readCounters()", "perfmon_readCounters()",
                          "perfmon_stopCounters()", "perfmon_finalize()"}));
  c.Close();
  EXPECT_FALSE(c.Initialized());
  EXPECT_EQ(fake.Calls().back(), "topology_finalize()");
  // A Read after Close yields nothing rather than failing or loading the library again.
  EXPECT_TRUE(read(c).empty());
}

TEST_F(LikwidCollectorTest, EveryLibraryCallRunsOnOneDedicatedThread) {
  collectors::LikwidCollector c;
  // The access daemon mode adds the HPM calls, so these are held to the same thread as the
  // topology and perfmon calls.
  ASSERT_FALSE(c.Init(config(R"("access_mode": "accessdaemon", )" + oneSet())));
  read(c);
  read(c);
  c.Close();
  const std::string me = std::to_string(::gettid());
  std::string worker;
  Lines log = fake.Log();
  for (const std::string& l : log) {
    // A log line is the call, a space and the id of the calling thread. Calls() gives the same
    // list without the id.
    const std::string tid = l.substr(l.rfind(' ') + 1);
    if (worker.empty()) worker = tid;
    EXPECT_EQ(tid, worker) << l;
    // The thread that calls Init, Read and Close must not enter the library itself.
    EXPECT_NE(tid, me) << l;
  }
  // Without a minimum length the loop above would also pass on an almost empty log.
  ASSERT_GT(log.size(), 20u);
  EXPECT_EQ(log.front().rfind("topology_init() ", 0), 0u) << log.front();
  EXPECT_EQ(log.back().rfind("topology_finalize() ", 0), 0u) << log.back();
  EXPECT_EQ(count(fake.Calls(), "HPMaddThread"), 8u);
  // The thread is gone after Close.
  EXPECT_FALSE(std::filesystem::exists("/proc/self/task/" + worker));
}

TEST_F(LikwidCollectorTest, InitSettingsAndErrors) {
  // One configuration, the library function made to fail during Init, and what must follow: the
  // result, the log entries in order, and the calls made or not made.
  struct Case {
    std::string what;
    std::string json;  // the collector's whole JSON
    const char* failFn;
    int rc;
    // "*" accepts any message as long as there is one; it is used for malformed JSON.
    std::string error;  // of Init; empty: success
    Lines entries;      // error entries
    Lines calls;        // calls that must be made
    Lines noCalls;      // calls that must not be made
  } cases[] = {
      {"no library", R"({"liblikwid_path": "/nonexistent/liblikwid.so"})", nullptr, 0,
       "error opening /nonexistent/liblikwid.so: /nonexistent/liblikwid.so: cannot open shared object file: No such file or directory",
       {}, {}, {"topology_init()"}},
      {"not JSON", "{\"eventsets\": ", nullptr, 0, "*", {}, {}, {"topology_init()"}},
      {"not an object", "[]", nullptr, 0, "json: cannot unmarshal array into collector configuration", {}, {}, {}},
      {"sets not a list", config(R"("eventsets": {"events": {}})"), nullptr, 0,
       "json: cannot unmarshal object into field \"eventsets\" of type []LikwidCollectorEventsetConfig", {}, {},
       {"topology_init()"}},
      {"event not a text", config(R"("eventsets": [{"events": {"A": 1}}])"), nullptr, 0,
       "json: cannot unmarshal number into field \"events\" of type string", {}, {}, {}},
      {"flag not a bool", config(R"("invalid_to_zero": "yes")"), nullptr, 0,
       "json: cannot unmarshal string into field \"invalid_to_zero\" of type bool", {}, {}, {}},
      {"nothing configured", config(""), nullptr, 0, "no LIKWID eventset or metric usable",
       {"[no LIKWID eventset or metric usable]"}, {}, {"topology_init()"}},
      {"empty set and unusable metrics", config(R"("eventsets": [{"events": {}, "metrics": [{"name": "x", "calc": "1", "type": "node"}]},
           {"events": {"A": "EV"}, "metrics": [{"name": "t", "calc": "A", "type": "die"},
                                               {"name": "f", "calc": "A*C", "type": "node"}]}],
           "globalmetrics": [{"name": "gt", "calc": "A", "type": "thread"}, {"name": "gf", "calc": "t*2", "type": "node"}])"),
       nullptr, 0, "no LIKWID eventset or metric usable",
       {"[Invalid Likwid eventset config, no events given]", "[Metric t uses invalid type die]",
        "[Metric f cannot be calculated with given counters]", "[Metric gt uses invalid type thread]",
        "[Metric gf cannot be calculated with given counters]", "[no LIKWID eventset or metric usable]"},
       {}, {}},
      // Global formulas are checked against what they see: event-set metric values only.
      {"global with time", config(oneSet() + R"(, "globalmetrics": [{"name": "g", "calc": "a/time", "type": "node"}])"),
       nullptr, 0, "", {"[Metric g cannot be calculated with given counters]"}, {}, {}},
      {"one usable metric is enough",
       config(R"("eventsets": [{"events": {}}, {"events": {"A": "EV"}, "metrics": [{"name": "ok", "calc": "A", "type": "core"}]}])"),
       nullptr, 0, "", {"[Invalid Likwid eventset config, no events given]"}, {"HPMmode(0)"}, {"HPMinit()"}},
      {"topology module", config(oneSet()), "topology_init", -1, "failed to initialize topology module",
       {"[failed to initialize topology module]"}, {}, {"HPMmode(0)"}},
      {"access daemon", config(R"("access_mode": "accessdaemon", )" + oneSet()), nullptr, 0, "", {},
       {"HPMmode(1)", "HPMinit()", "HPMaddThread(0)", "HPMaddThread(7)"}, {}},
      {"access daemon start fails", config(R"("access_mode": "accessdaemon", )" + oneSet()), "HPMinit", -13, "",
       {"[C.HPMinit() failed with return code -13]"}, {"HPMaddThread(0)"}, {}},
      {"access daemon threads fail", config(R"("access_mode": "accessdaemon", )" + oneSet()), "HPMaddThread", -2, "",
       {"[C.HPMaddThread(0) failed with return code -2]", "[C.HPMaddThread(1) failed with return code -2]",
        "[C.HPMaddThread(2) failed with return code -2]", "[C.HPMaddThread(3) failed with return code -2]",
        "[C.HPMaddThread(4) failed with return code -2]", "[C.HPMaddThread(5) failed with return code -2]",
        "[C.HPMaddThread(6) failed with return code -2]", "[C.HPMaddThread(7) failed with return code -2]"},
       {}, {}},
      {"other access mode: LIKWID's default", config(R"("access_mode": "perf_event", )" + oneSet()), nullptr, 0, "", {},
       {}, {"HPMmode(0)", "HPMmode(1)", "HPMinit()"}},
  };
  for (const auto& c : cases) {
    // Also drops the failure set by the previous case, which would otherwise carry over into this
    // Init.
    fake.reset();
    // Has to come before Init, since these are the calls Init makes.
    if (c.failFn) fake.fail(c.failFn, c.rc);
    log.Clear();
    collectors::LikwidCollector coll;
    orvcore::Error err = coll.Init(c.json);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.message();
    } else if (c.error == "*") {
      EXPECT_TRUE(err) << c.what;
    } else {
      EXPECT_EQ(err.message(), c.error) << c.what;
    }
    // A problem that is only logged, such as a failed HPMinit, leaves the collector usable; only
    // an error returned by Init does not.
    EXPECT_EQ(coll.Initialized(), !err) << c.what;
    // Fatal on a mismatch, because the loops below index the log by the expected entries.
    ASSERT_EQ(log.Errors().size(), c.entries.size()) << c.what << ": " << (log.Errors().empty() ? "" : log.Errors()[0]);
    for (size_t i = 0; i < c.entries.size(); ++i)
      EXPECT_NE(log.Errors()[i].find("[LikwidCollector|"), std::string::npos) << log.Errors()[i];
    for (size_t i = 0; i < c.entries.size(); ++i)
      EXPECT_NE(log.Errors()[i].find("] " + c.entries[i]), std::string::npos) << c.what << ": " << log.Errors()[i];
    Lines calls = fake.Calls();
    // Exactly one call each, so a repeated HPMmode or HPMinit fails the case too.
    for (const auto& want : c.calls) EXPECT_EQ(count(calls, want), 1u) << c.what << ": " << want;
    for (const auto& not_ : c.noCalls) EXPECT_EQ(count(calls, not_), 0u) << c.what << ": " << not_;
    // Reached after failed Inits as well, so Close has to cope with a collector that never
    // started.
    coll.Close();
  }
}

TEST_F(LikwidCollectorTest, EnvironmentForTheLibrary) {
  const char* oldPath = std::getenv("PATH");
  // Init can change the environment of the whole process, so the old PATH is kept for the
  // comparison and for putting it back at the end.
  const std::string path = oldPath ? oldPath : "";
  ::unsetenv("LIKWID_FORCE");
  {
    collectors::LikwidCollector c;
    ASSERT_FALSE(c.Init(config(oneSet())));
    // With the default settings neither variable may be touched.
    EXPECT_EQ(std::getenv("LIKWID_FORCE"), nullptr);
    EXPECT_EQ(std::getenv("PATH"), path);
    c.Close();
  }
  collectors::LikwidCollector c;
  ASSERT_FALSE(c.Init(config(R"("force_overwrite": true, "access_mode": "accessdaemon", "accessdaemon_path": "/opt/likwid/sbin", )" + oneSet())));
  ASSERT_NE(std::getenv("LIKWID_FORCE"), nullptr);
  EXPECT_STREQ(std::getenv("LIKWID_FORCE"), "1");
  // The configured directory goes in front, so a daemon found there takes precedence over one
  // elsewhere in PATH.
  EXPECT_EQ(std::string(std::getenv("PATH")), "/opt/likwid/sbin:" + path);
  c.Close();
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("LIKWID_FORCE");
}

TEST_F(LikwidCollectorTest, BaseFrequencyForInverseClock) {
  // The sources in order of preference: bios_limit, then base_frequency, then LIKWID's own value.
  // The files hold kHz, so 2400000 becomes 2.4e9 Hz. An unreadable number such as "n/a" falls
  // through to the next source, where 0x1f4 is 500 kHz, or 5e5 Hz.
  struct Case {
    std::string biosLimit, baseFrequency;  // empty: no such file
    double likwidMhz;
    double expect;  // 0: no record (NaN)
  } cases[] = {
      {"2400000\n", "3000000\n", 1000, 2.4e9},
      {"", "2100000\n", 1000, 2.1e9},
      {"n/a\n", "0x1f4\n", 1000, 5e5},  // base prefixes as usual
      {"", "", 3000, 3e9},               // LIKWID's MHz
      {"", "", 0, 0},
  };
  for (const auto& c : cases) {
    // Each case needs a root of its own, because the fixture's has a bios_limit that would win
    // over the other sources.
    testsupport::TempDir d;
    testsupport::WriteCpuTopology(d.path(), {.sockets = 2, .coresPerSocket = 2, .threadsPerCore = 2});
    const std::string freq = d.path() + "/sys/devices/system/cpu/cpu0/cpufreq/";
    if (!c.biosLimit.empty()) likwidtest::Put(freq + "bios_limit", c.biosLimit);
    if (!c.baseFrequency.empty()) likwidtest::Put(freq + "base_frequency", c.baseFrequency);
    hostfs::SetRoot(d.path());
    fake.setBasefreq(c.likwidMhz);
    collectors::LikwidCollector coll;
    // inverseClock is the length of one cycle in seconds, so its reciprocal makes the frequency in
    // use visible as a metric.
    ASSERT_FALSE(coll.Init(config(oneSet(R"({"name": "hz", "calc": "1/inverseClock", "type": "node", "publish": true})"))));
    auto recs = read(coll);
    // With no source at all the formula gives no usable number, and no record may be sent.
    if (c.expect == 0) {
      EXPECT_TRUE(recs.empty()) << c.baseFrequency;
    } else {
      // The node metric gives 8 records here, as many as there are hardware threads. The frequency
      // comes from one source for the node, so checking the first is enough.
      ASSERT_EQ(recs.size(), 8u);
      EXPECT_DOUBLE_EQ(harness::One({recs[0]}, "hz"), c.expect) << c.biosLimit << c.baseFrequency;
    }
    coll.Close();
  }
}

TEST_F(LikwidCollectorTest, InvalidCountsToZero) {
  // X is the count and the metric is 1+X, so a count replaced by zero shows as 1. Without the
  // switch, infinity passes through into the record, while NaN suppresses the record.
  struct Case {
    std::string event;
    bool toZero;
    std::vector<double> socketValues;  // "x": 1 + count; none when NaN
  } cases[] = {
      {"NAN", false, {}},
      {"NAN", true, {1, 1}},
      {"INF", false, {INFINITY, INFINITY}},
      {"INF", true, {1, 1}},
      {"NEGINF", true, {1, 1}},
      {"ZERO", false, {1, 1}},
  };
  for (const auto& c : cases) {
    collectors::LikwidCollector coll;
    ASSERT_FALSE(coll.Init(config(std::string(R"("invalid_to_zero": )") + (c.toZero ? "true" : "false") +
                                  R"(, "eventsets": [{"events": {"X": ")" + c.event +
                                  R"("}, "metrics": [{"name": "x", "calc": "1+X", "type": "socket", "publish": true}]}])")));
    std::vector<double> got;
    for (const auto& r : read(coll)) got.push_back(harness::One({r}, "x"));
    // Comparing whole vectors checks the number of records as well as their values; equal
    // infinities compare equal.
    EXPECT_EQ(got, c.socketValues) << c.event << " " << c.toZero;
    coll.Close();
  }
}

TEST_F(LikwidCollectorTest, AFailedStepEndsTheRead) {
  // One row for each step of a measurement, in the order in which they run. After a failed
  // perfmon_init there is nothing to release, so that row alone expects no finalize.
  struct Case {
    const char* fn;
    int rc;
    std::string entry;
    bool finalized;
  } cases[] = {
      {"perfmon_init", -19, "failed to initialize library, error -19", false},
      {"perfmon_addEventSet", -2, "failed to add events EV_10:A,EV_1:B, error -2", true},
      {"perfmon_setupCounters", -3, "failed to setup events 'EV_10:A,EV_1:B', error -3", true},
      {"perfmon_startCounters", -4, "failed to start events 'EV_10:A,EV_1:B', error -4", true},
      {"perfmon_readCounters", -5, "failed to read events 'EV_10:A,EV_1:B', error -5", true},
      {"perfmon_stopCounters", -6, "failed to stop events 'EV_10:A,EV_1:B', error -6", true},
  };
  for (const auto& c : cases) {
    collectors::LikwidCollector coll;
    // The global metric merely copies a, so any g record after a failed set would show that global
    // metrics were still calculated.
    ASSERT_FALSE(coll.Init(config(oneSet() + R"(, "globalmetrics": [{"name": "g", "calc": "a", "type": "socket", "publish": true}])")));
    // The failure is set after Init, so that it hits the Read and the finalize count covers the
    // Read only.
    fake.reset();
    fake.fail(c.fn, c.rc);
    log.Clear();
    EXPECT_TRUE(read(coll).empty()) << c.fn;  // neither the set's nor the global metrics
    // Exactly one entry: the steps after the failed one must not be tried and reported as well.
    ASSERT_EQ(log.Errors().size(), 1u) << c.fn;
    EXPECT_NE(log.Errors()[0].find("] [" + c.entry + "]"), std::string::npos) << log.Errors()[0];
    EXPECT_EQ(count(fake.Calls(), "perfmon_finalize"), c.finalized ? 1u : 0u) << c.fn;
    // The next Read starts afresh and works again.
    fake.fail(c.fn, 0);
    // Return code 0 lifts the failure. Two sockets then give 2 records of a and 2 of g, without
    // another Init.
    EXPECT_EQ(read(coll).size(), 2u + 2) << c.fn;
    coll.Close();
  }
}

TEST_F(LikwidCollectorTest, AnEmptySetIsMeasuredAndEndsTheReadWhenRefused) {
  collectors::LikwidCollector coll;
  // The second set is usable, which is what lets Init succeed despite the empty first one.
  ASSERT_FALSE(coll.Init(config(R"("eventsets": [{"events": {}}, {"events": {"A": "EV_1"}, "metrics": [{"name": "a", "calc": "A", "type": "socket", "publish": true}]}])")));
  // Init complains about the empty set but keeps it in the list, so Read still comes to it.
  EXPECT_EQ(errors("Invalid Likwid eventset config, no events given"), 1u);
  log.Clear();
  // The empty set comes first and the library refuses it with -22, so the good set behind it is
  // not measured either.
  EXPECT_TRUE(read(coll).empty());
  ASSERT_EQ(log.Errors().size(), 1u);
  EXPECT_NE(log.Errors()[0].find("[failed to add events , error -22]"), std::string::npos) << log.Errors()[0];
  coll.Close();
}

TEST_F(LikwidCollectorTest, LockFile) {
  // An empty lockPath turns the check off. An owner without a user name, such as 54321, appears in
  // the message as the number.
  struct Case {
    std::string what;
    std::string lockPath;  // "-": none
    int owner;             // -1: ours
    std::string entry;     // empty: the Read works
  } cases[] = {
      {"ours", lockfile, -1, ""},
      {"protocol off", "", -1, ""},
      {"missing", dir.file("nosuch.lock"), -1, "stat " + dir.file("nosuch.lock") + ": no such file or directory"},
      {"another user", lockfile, static_cast<int>(kNobody), "Access to performance counters locked by nobody"},
      {"unknown user", lockfile, 54321, "Access to performance counters locked by 54321"},
  };
  for (const auto& c : cases) {
    // The skip ends the whole test, so the cases that work without root have to stay ahead of
    // those that need it.
    if (c.owner >= 0 && ::geteuid() != 0) GTEST_SKIP() << "handing the lock file to another user needs root";
    // A group of -1 leaves the group unchanged; only the owner matters here.
    ASSERT_EQ(::chown(lockfile.c_str(), c.owner >= 0 ? static_cast<uid_t>(c.owner) : ::getuid(), static_cast<gid_t>(-1)), 0);
    collectors::LikwidCollector coll;
    // Built by hand because config() always inserts the fixture's lock file.
    ASSERT_FALSE(coll.Init(R"({"liblikwid_path": ")" + kFake + R"(", "lockfile_path": ")" + c.lockPath + "\", " + oneSet() + "}"));
    // Clears the calls made by Init, so the perfmon_init count below reflects the two Reads only.
    fake.reset();
    log.Clear();
    for (int i = 0; i < 2; ++i) {  // every Read logs it again
      auto recs = read(coll);
      if (c.entry.empty()) {
        EXPECT_EQ(recs.size(), 2u) << c.what;
        EXPECT_TRUE(log.Errors().empty()) << c.what << ": " << log.Errors()[0];
      } else {
        EXPECT_TRUE(recs.empty()) << c.what;
        ASSERT_EQ(log.Errors().size(), static_cast<size_t>(i + 1)) << c.what;
        EXPECT_NE(log.Errors()[static_cast<size_t>(i)].find("] [" + c.entry + "]"), std::string::npos) << log.Errors()[static_cast<size_t>(i)];
        // The lock is checked before the library is asked for counters, so a refused Read must not
        // reach perfmon_init.
        EXPECT_EQ(count(fake.Calls(), "perfmon_init"), 0u) << c.what;
      }
    }
    coll.Close();
    // Gives the file back, as the next case and later steps start from an owner that is accepted.
    ASSERT_EQ(::chown(lockfile.c_str(), ::getuid(), static_cast<gid_t>(-1)), 0);
  }
}

// The lock file is handed to another user while a set is being counted: the
// step that notices is left out (or fails, when it is adding the set), and
// the next measurement is refused.
TEST_F(LikwidCollectorTest, LockFileChangedDuringAMeasurement) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing the lock file to another user needs root";
  // `during` is the library call in which the file changes hands; the counts are what the
  // interrupted Read must still do. A normal one has 2 reads, 1 finalize and 2 records.
  struct Case {
    const char* during;
    std::string entry;  // empty: the measurement counts as successful
    size_t reads, finalizes, records;
  } cases[] = {
      {"perfmon_init", "failed to add events EV_10:A,EV_1:B, error -1", 0, 0, 0},
      {"perfmon_startCounters", "", 1, 1, 2},  // the first read is left out
      {"perfmon_stopCounters", "", 2, 0, 2},   // the finalisation is left out
  };
  for (const auto& c : cases) {
    collectors::LikwidCollector coll;
    ASSERT_FALSE(coll.Init(config(oneSet())));
    fake.reset();
    log.Clear();
    // The fake halts inside this call until release(), which fixes the moment of the change
    // without relying on timing.
    fake.gate(c.during);
    // Read blocks at the gate, so it needs a thread of its own while the test changes the owner.
    std::thread reader([&] { coll.Read(orvcore::Duration(0), q); });
    // Confirms that the measurement has reached the gate. A change made earlier would be caught by
    // the check at the start of the Read instead.
    ASSERT_EQ(fake.waitGate(10000), 1) << c.during;
    ASSERT_EQ(::chown(lockfile.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
    fake.release();
    reader.join();
    // Copied before the further Reads below add calls of their own.
    Lines calls = fake.Calls();
    EXPECT_EQ(count(calls, "perfmon_readCounters"), c.reads) << c.during;
    EXPECT_EQ(count(calls, "perfmon_finalize"), c.finalizes) << c.during;
    EXPECT_EQ(Drain(q).size(), c.records) << c.during;
    if (c.entry.empty()) {
      EXPECT_TRUE(log.Errors().empty()) << c.during << ": " << log.Errors()[0];
    } else {
      ASSERT_EQ(log.Errors().size(), 1u);
      EXPECT_NE(log.Errors()[0].find("] [" + c.entry + "]"), std::string::npos) << log.Errors()[0];
    }
    log.Clear();
    // The file still belongs to nobody, so this Read is refused at the start, with the usual lock
    // message.
    EXPECT_TRUE(read(coll).empty());
    ASSERT_EQ(log.Errors().size(), 1u);
    EXPECT_NE(log.Errors()[0].find("[Access to performance counters locked by nobody]"), std::string::npos) << log.Errors()[0];
    ASSERT_EQ(::chown(lockfile.c_str(), ::getuid(), static_cast<gid_t>(-1)), 0);
    // The same collector recovers as soon as the owner is right again; no new Init is needed.
    EXPECT_EQ(read(coll).size(), 2u) << c.during;  // back to us: counted again
    coll.Close();
  }
}

// Another collector runs a command while the counters run: the command's
// child ending (SIGCHLD) does not touch the measurement. Only a child of
// LIKWID's own (its access daemon) ending does.
TEST_F(LikwidCollectorTest, OnlyLikwidsOwnChildrenEndingDisturbAMeasurement) {
  // The topology is not reloaded here, so the 2 sockets loaded by SetUp still determine the number
  // of records.
  hostfs::SetRoot("");  // the children of the dedicated thread are read from the real /proc
  testsupport::TempDir tools;
  std::string tool = testsupport::WriteTool(tools.path(), "site-metric", "echo 'site_value value=1 1700000000000000000'\n");

  // The first pass ends only a foreign child, the second also ends the library's own, so the two
  // differ in nothing but that.
  for (bool accessDaemonEnds : {false, true}) {
    collectors::LikwidCollector coll;
    ASSERT_FALSE(coll.Init(config(oneSet())));
    collectors::CustomCmdCollector cmd;
    ASSERT_FALSE(cmd.Init(R"({"commands": [")" + tool + R"("]})"));
    fake.reset();
    // Makes the fake start a child process during the measurement, in the role of LIKWID's access
    // daemon.
    fake.spawnChild(1);
    log.Clear();
    // At this gate the library's child already runs and the first counter read is still to come,
    // so a child that ends now must be noticed by that read.
    fake.gate("perfmon_startCounters");
    std::thread reader([&] { coll.Read(orvcore::Duration(0), q); });
    ASSERT_EQ(fake.waitGate(10000), 1);
    auto other = harness::Queue();
    cmd.Read(orvcore::Duration(0), other);  // a command started and ended within the measurement
    // Proves that the command really ran; otherwise the undisturbed pass would show nothing.
    ASSERT_EQ(Drain(other).size(), 1u);
    if (accessDaemonEnds) {
      const int pid = fake.childPid();
      ASSERT_GT(pid, 0);
      fake.endChild();
      // The measurement may go on only once the child has really ended, or the collector could
      // look too early.
      EXPECT_TRUE(testsupport::WaitFor([pid] {
        siginfo_t si{};
        // WNOWAIT leaves the ended child unreaped, so this look does not take its exit status away
        // from the code under test. With WNOHANG, si_pid stays 0 while the child is running.
        return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
      }, std::chrono::seconds(10)));
    }
    fake.release();
    reader.join();
    auto recs = Drain(q);
    if (accessDaemonEnds) {
      EXPECT_TRUE(recs.empty());
      ASSERT_EQ(log.Errors().size(), 1u);
      // The -1 comes from the collector, not from the library: perfmon_readCounters is never
      // called, as the count below shows.
      EXPECT_NE(log.Errors()[0].find("[failed to read events 'EV_10:A,EV_1:B', error -1]"), std::string::npos) << log.Errors()[0];
      EXPECT_EQ(count(fake.Calls(), "perfmon_readCounters"), 0u);
    } else {
      EXPECT_EQ(recs.size(), 2u);
      EXPECT_TRUE(log.Errors().empty()) << log.Errors()[0];
    }
    EXPECT_EQ(count(fake.Calls(), "perfmon_finalize"), 1u);  // which also stops the child
    EXPECT_EQ(fake.childPid(), -1);
    coll.Close();
    cmd.Close();
  }
}

// Without /proc/self/task/<tid>/children (here: the node root has no /proc)
// the collector says so once and still notices LIKWID's child ending.
TEST_F(LikwidCollectorTest, ChildWatchWithoutTheChildrenFile) {
  // The fixture's root stays in force here, so the children file cannot be found and the collector
  // has to manage without it.
  collectors::LikwidCollector coll;
  ASSERT_FALSE(coll.Init(config(oneSet())));
  size_t said = 0;
  // One collector serves all three Reads: undisturbed, child ended, undisturbed again. The last
  // shows that a child lost earlier does not spoil a later measurement.
  for (bool accessDaemonEnds : {false, true, false}) {
    fake.reset();
    fake.spawnChild(1);
    fake.gate("perfmon_startCounters");
    std::thread reader([&] { coll.Read(orvcore::Duration(0), q); });
    ASSERT_EQ(fake.waitGate(10000), 1);
    if (accessDaemonEnds) {
      const int pid = fake.childPid();
      ASSERT_GT(pid, 0);
      fake.endChild();
      EXPECT_TRUE(testsupport::WaitFor([pid] {
        siginfo_t si{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
      }, std::chrono::seconds(10)));
    }
    fake.release();
    reader.join();
    // A lost child costs the whole Read its records; otherwise there is one per socket.
    EXPECT_EQ(Drain(q).size(), accessDaemonEnds ? 0u : 2u) << accessDaemonEnds;
    EXPECT_EQ(errors("[failed to read events 'EV_10:A,EV_1:B', error -1]"), accessDaemonEnds ? 1u : 0u);
    EXPECT_EQ(count(fake.Calls(), "perfmon_finalize"), 1u);
    // Has to be added up before the log is cleared, since the notice may come in just one of the
    // three rounds.
    said += log.CountInfo("/proc/self/task/<tid>/children is missing");
    log.Clear();
  }
  // Counted over all three Reads, so repeating the notice on each measurement would fail here.
  EXPECT_EQ(said, 1u);
  coll.Close();
}

}  // namespace
