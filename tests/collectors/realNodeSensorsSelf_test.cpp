// The sensor, process, custom command and self collectors against this
// machine's real /proc, /sys and tools. A collector whose files or tools the
// machine lacks is skipped, not failed: build hosts rarely have hwmon
// sensors, RAPL counters or a management controller.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collectors/customCmdMetric.h"
#include "collectors/ipmiMetric.h"
#include "collectors/raplMetric.h"
#include "support/harness.h"
#include "collectors/selfMetric.h"
#include "collectors/tempMetric.h"
#include "collectors/topprocsMetric.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvExec/orvExec.h"

namespace {

// One collector to try on this machine. The missing probe runs before make, so a collector whose
// source is absent is neither built nor configured.
struct Case {
  std::string name;
  std::function<std::string()> missing;  // what the machine lacks, empty if nothing
  std::function<std::shared_ptr<collectors::MetricCollector>()> make;
  std::string config;
};

// LookPath reports a tool it cannot find through err, so a set error becomes true here.
bool noTool(const char* t) { return static_cast<bool>(orvexec::LookPath(t).err); }

class RealNode : public ::testing::TestWithParam<Case> {};

// Takes each collector through its whole life: probe, Init, two reads into one queue, Close. The
// values depend on the machine, so the test checks only that records arrive, that each has a field
// and that no error was logged.
TEST_P(RealNode, InitAndReadWithoutErrors) {
  const Case& tc = GetParam();
  // GTEST_SKIP returns from the test body, so a missing source ends the case before anything is
  // created.
  if (std::string why = tc.missing(); !why.empty()) GTEST_SKIP() << "this machine has no " << why;
  // Must exist before Init runs, because the error check near the end covers everything logged
  // since this point.
  harness::Scope s("");
  auto c = tc.make();
  orvcore::Error err = c->Init(tc.config);
  ASSERT_FALSE(err) << err.message();
  auto q = harness::Queue();
  c->Read(orvcore::Duration(0), q);
  c->Read(orvcore::Duration(0), q);  // rates need a second reading
  // Drained once after both reads, so a collector that sends nothing on its first reading still
  // passes if the second one yields records.
  auto ms = harness::Drain(q);
  EXPECT_FALSE(ms.empty());
  for (const auto& m : ms) EXPECT_FALSE(m->Fields().empty()) << m->Name();
  // The streamed front() is evaluated only when the expectation fails, and then there is at least
  // one error to show.
  EXPECT_TRUE(s.log.Errors().empty()) << s.log.Errors().front();
  c->Close();
}

// The last argument turns Case::name into the test's suffix, as in
// Collectors/RealNode.InitAndReadWithoutErrors/rapl. Names must therefore be unique and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Collectors, RealNode,
    ::testing::Values(Case{"tempstat",
                           [] {
                             // The result of Glob is dropped on purpose: an empty list is reason
                             // enough to skip, whatever caused it.
                             std::vector<std::string> in;
                             (void)hostfs::Glob("/sys/class/hwmon/*/temp*_input", in);
                             return in.empty() ? std::string("hwmon temperature inputs") : std::string();
                           },
                           [] { return std::make_shared<collectors::TempCollector>(); },
                           R"({"report_max_temperature": true, "report_critical_temperature": true})"},
                      Case{"rapl",
                           [] {
                             // Asks for readability rather than existence, so a counter file that
                             // this user may not open leads to a skip and not to a failure.
                             return hostfs::Readable("/sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/energy_uj")
                                        ? std::string()
                                        : std::string("readable RAPL energy counters");
                           },
                           [] { return std::make_shared<collectors::RAPLCollector>(); }, "{}"},
                      Case{"ipmistat",
                           [] {
                             // Either tool will do, so only the lack of both skips here. A tool
                             // alone is not enough, as the device node is required as well.
                             if (noTool("ipmitool") && noTool("ipmi-sensors")) return std::string("IPMI tool");
                             return hostfs::Exists("/dev/ipmi0") ? std::string() : std::string("local IPMI device");
                           },
                           [] { return std::make_shared<collectors::IpmiCollector>(); }, "{}"},
                      Case{"topprocs", [] { return noTool("ps") ? std::string("ps") : std::string(); },
                           [] { return std::make_shared<collectors::TopProcsCollector>(); }, R"({"num_procs": 5})"},
                      Case{"customcmd", [] { return noTool("echo") ? std::string("echo") : std::string(); },
                           [] { return std::make_shared<collectors::CustomCmdCollector>(); },
                           R"({"commands": ["echo node_up,type=node value=1i"]})"},
                      Case{"self", [] { return std::string(); },
                           [] { return std::make_shared<collectors::SelfCollector>(); },
                           R"({"read_mem_stats": true, "read_threads": true, "read_rusage": true})"}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
