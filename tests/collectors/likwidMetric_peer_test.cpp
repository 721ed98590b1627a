// Debian's LIKWID library through the daemon binary: it loads and knows the
// machine, but this machine has no counters it can program. The collector
// reports LIKWID's refusal and the daemon runs on with its other collectors.
#include <gtest/gtest.h>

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
