// Debian's LIKWID library through the daemon binary: it loads and knows the
// machine, but this machine has no counters it can program. The collector
// reports LIKWID's refusal and the daemon runs on with its other collectors.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/testProcess.h"

using namespace std::chrono_literals;

TEST(LikwidRealLibrary, FailureIsReportedAndTheDaemonRunsOn) {
  testsupport::TempDir d;
  testsupport::WriteFile(d.file("collectors.json"), R"({
    "loadavg": {},
    "likwid": {"lockfile_path": "",
               "eventsets": [{"events": {"FIXC0": "INSTR_RETIRED_ANY", "FIXC1": "CPU_CLK_UNHALTED_CORE"},
                              "metrics": [{"name": "ipc", "calc": "FIXC0/FIXC1", "type": "hwthread", "publish": true}]}]}})");
  testsupport::WriteFile(d.file("router.json"), "{}");
  testsupport::WriteFile(d.file("sinks.json"),
                         R"({"out": {"type": "stdout", "output_file": ")" + d.file("records.lp") + R"("}})");
  testsupport::WriteFile(d.file("config.json"), R"({"interval": "1s", "duration": "100ms", "collectors": ")" +
                                                    d.file("collectors.json") + R"(", "router": ")" + d.file("router.json") +
                                                    R"(", "sinks": ")" + d.file("sinks.json") + R"("})");
  testsupport::RunResult r = testsupport::Run({ORV_BINARY, "-config", d.file("config.json"), "-once"}, 30s);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string records = testsupport::ReadFile(d.file("records.lp"));
  EXPECT_NE(records.find("load_one"), std::string::npos) << records;
  if (records.find("ipc,") != std::string::npos) GTEST_SKIP() << "this machine's counters work: nothing to refuse";
  // Which step LIKWID refuses depends on the machine (no msr device, no
  // known processor); the message is the collector's either way.
  const bool reported = r.err.find("[LikwidCollector|") != std::string::npos &&
                        (r.err.find("[failed to initialize library, error ") != std::string::npos ||
                         r.err.find("[failed to add events INSTR_RETIRED_ANY:FIXC0,CPU_CLK_UNHALTED_CORE:FIXC1, error ") !=
                             std::string::npos ||
                         r.err.find("[failed to setup events 'INSTR_RETIRED_ANY:FIXC0,CPU_CLK_UNHALTED_CORE:FIXC1', error ") !=
                             std::string::npos);
  const bool refusedAtStart = r.err.find("[Collector likwid initialization failed: failed to initialize topology module]") !=
                              std::string::npos;
  EXPECT_TRUE(reported || refusedAtStart) << r.err;
}

// Three event sets of 6 s each last longer than the shutdown budget: a
// SIGTERM (or SIGINT) during the first set ends its measurement at the next
// step, the set is finalised, and the daemon ends well within the budget
// instead of being cut off at it.
TEST(LikwidStop, SignalDuringAMeasurementEndsItFinalised) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testsupport::TempDir d;
    const std::string fake = std::string(ORV_TEST_BIN_DIR) + "/fakelibs/fakelikwid.so";
    std::string sets;
    for (const char* ev : {"EV_1", "EV_2", "EV_3"})
      sets += std::string(sets.empty() ? "" : ",") + R"({"events": {"A": ")" + ev +
              R"("}, "metrics": [{"name": "m)" + ev + R"(", "calc": "A", "type": "hwthread", "publish": true}]})";
    testsupport::WriteFile(d.file("collectors.json"), R"({"likwid": {"liblikwid_path": ")" + fake +
                                                          R"(", "lockfile_path": "", "eventsets": [)" + sets + "]}}");
    testsupport::WriteFile(d.file("router.json"), "{}");
    testsupport::WriteFile(d.file("sinks.json"),
                           R"({"out": {"type": "stdout", "output_file": ")" + d.file("records.lp") + R"("}})");
    testsupport::WriteFile(d.file("config.json"), R"({"interval": "7s", "duration": "6s", "collectors": ")" +
                                                      d.file("collectors.json") + R"(", "router": ")" +
                                                      d.file("router.json") + R"(", "sinks": ")" +
                                                      d.file("sinks.json") + R"("})");
    testsupport::TestProcess p;
    ASSERT_TRUE(p.Start({ORV_BINARY, "-config", d.file("config.json")}, d.file("out"), d.file("err"),
                        {{"FAKELIKWID_CALL_LOG", d.file("calls")}}));
    auto calls = [&] { return testsupport::ReadFile(d.file("calls")); };
    ASSERT_TRUE(testsupport::WaitFor([&] { return calls().find("perfmon_startCounters") != std::string::npos; }, 20s))
        << testsupport::ReadFile(d.file("err")) << testsupport::ReadFile(d.file("out")) << calls();
    p.Signal(sig);
    // The daemon's own budget is 10 s; it must end by itself before it.
    auto st = p.Wait(9s);
    ASSERT_TRUE(st.has_value()) << "still running 9 s after the signal\n" << testsupport::ReadFile(d.file("err"));
    const std::string log = calls();
    EXPECT_NE(log.find("perfmon_addEventSet(EV_1:A)"), std::string::npos) << log;
    EXPECT_EQ(log.find("perfmon_addEventSet(EV_2:A)"), std::string::npos) << log;  // no further set started
    EXPECT_NE(log.find("perfmon_finalize("), std::string::npos) << log;
    EXPECT_NE(log.find("topology_finalize("), std::string::npos) << log;
    const std::string err = testsupport::ReadFile(d.file("err"));
    EXPECT_EQ(err.find("did not finish within"), std::string::npos) << err;
    EXPECT_EQ(testsupport::ExitCode(*st), 0) << err;
  }
}
