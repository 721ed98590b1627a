// The daemon with both polling receivers: sensor readings from ipmi_sim
// (through the real ipmi-sensors) and from the loopback Redfish service reach
// the stdout sink, the Redfish receiver comes from the network module, no
// password shows in the daemon's output, and the IPMI receiver's private
// directory is gone after shutdown.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/ipmiSim.h"
#include "support/redfishService.h"
#include "support/testProcess.h"

using namespace std::chrono_literals;

namespace {

using testsupport::ReadFile;
using testsupport::WaitFor;
using testsupport::WriteFile;

// Both simulated devices start first, because their ports go into the daemon's configuration. The
// test then waits for one record from each receiver, looks at the temporary directory while the
// daemon runs, stops it, and only then judges the output and what was left behind.
TEST(BmcPollingDaemonTest, ReadingsOfBothReceiversReachTheSink) {
  if (!testsupport::IpmiSim::Available() || !testsupport::RedfishService::Available())
    GTEST_SKIP() << "ipmi_sim, ipmi-sensors or python3 not installed";
  testsupport::IpmiSim sim;
  ASSERT_TRUE(sim.Start()) << sim.log();
  testsupport::RedfishService rf(1);
  ASSERT_TRUE(rf.Start());
  const std::string rfHost = std::to_string(rf.ports()[0]);
  const std::string simHost = std::to_string(sim.port());

  // The second directory becomes the daemon's TMPDIR and starts empty, so whatever appears in it
  // was put there by the daemon or its children.
  testsupport::TempDir dir, tmp;
  WriteFile(dir.file("collectors.json"), "{}");
  WriteFile(dir.file("router.json"), "{}");
  WriteFile(dir.file("sinks.json"),
            R"({"out": {"type": "stdout", "output_file": ")" + dir.file("records.txt") + "\"}}");
  // With an interval of one hour no second poll falls within the test, so the expected records
  // have to come from the first.
  WriteFile(dir.file("receivers.json"),
            R"({"bmc": {"type": "ipmi", "interval": "1h", "username": "admin", "password": ")" + sim.password() +
                R"(", "endpoint": "ipmi-sensors://127.0.0.1:%h", "client_config": [{"host_list": ")" + simHost +
                R"(", "cli_options": ["-W", "opensesspriv"]}]},
                "redfish": {"type": "redfish", "interval": "1h", "username": "admin", "password": ")" +
                rf.password() + R"(", "endpoint": "http://127.0.0.1:%h", "client_config": [{"host_list": ")" +
                rfHost + "\"}]}}");
  WriteFile(dir.file("config.json"), R"({"interval": "10s", "collectors": ")" + dir.file("collectors.json") +
                                         R"(", "router": ")" + dir.file("router.json") + R"(", "sinks": ")" +
                                         dir.file("sinks.json") + R"(", "receivers": ")" +
                                         dir.file("receivers.json") + "\"}");
  testsupport::TestProcess d;
  // Debug output is switched on, so the later search for the password covers the more talkative
  // log as well.
  ASSERT_TRUE(d.Start({ORV_BINARY, "-config", dir.file("config.json"), "-debug"}, dir.file("stdout.txt"),
                      dir.file("stderr.txt"), {{"TMPDIR", tmp.path()}}));
  auto has = [&](const std::string& text) { return ReadFile(dir.file("records.txt")).find(text) != std::string::npos; };
  // The outcome is kept and checked after the shutdown, so that a failure can print the complete
  // records and logs.
  bool got = WaitFor(
      [&] {
        // The blank after 45 keeps values such as 450 or 45.5 from matching. In the second text
        // the sink escapes the blanks of the tag value with backslashes, and the match stops
        // before the reading.
        return has("temperature,hostname=" + simHost + ",name=cpu,type=node value=45 ") &&
               has("consumed_watts,chassis_name=Computer\\ System\\ Chassis,chassis_typ=RackMount,hostname=" + rfHost);
      },
      10s);
  // This has to be looked at before the stop. Without it, the check for an empty directory at the
  // end would also pass if nothing had ever been created.
  EXPECT_FALSE(std::filesystem::is_empty(tmp.path())) << "no private directory for the credentials";
  auto st = d.Stop(10s, SIGTERM);
  ASSERT_TRUE(st);
  EXPECT_EQ(testsupport::ExitCode(*st), 0);
  // Read after the exit, so messages written during shutdown are included.
  const std::string out = ReadFile(dir.file("stdout.txt")) + ReadFile(dir.file("stderr.txt"));
  EXPECT_TRUE(got) << ReadFile(dir.file("records.txt")) << out;
  EXPECT_EQ(out.find(sim.password()), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the private directory outlived the daemon";
  // The service outlives the daemon and can still be asked: the receiver must have closed its
  // login session on shutdown.
  EXPECT_EQ(rf.Stats(rf.ports()[0])["sessions_open"], 0);
}

}  // namespace
