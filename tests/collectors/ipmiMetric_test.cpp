/*
 * Tests the IPMI collector with shell scripts that stand in for ipmitool and ipmi-sensors. Init
 * picks the program, from a configured path or from PATH, and prefers ipmitool; Read runs it and
 * turns its output lines into records. The scripts must therefore exist, and PATH must be set,
 * before Init is called. The failure tests show that the two readers differ: records from ipmitool
 * survive a bad exit status, those from ipmi-sensors do not.
 */
#include "collectors/ipmiMetric.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/fakeCommand.h"
#include "support/testProcess.h"

namespace {

using Names = std::vector<std::string>;

// A fake tool that insists on its exact arguments and prints a fixture file
// with shell built-ins only (the tests may leave nothing else on PATH).
std::string fakeTool(const std::string& dir, const std::string& name, const std::string& args,
                     const std::string& fixture, const std::string& tail = "exit 0\n") {
  // The tail runs after the whole fixture has been printed, so a tail that ends in exit 1 gives a
  // tool that delivers its readings and then fails. Wrong arguments end the script with status 2
  // before any output.
  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  return testsupport::WriteTool(dir, name,
                                "[ \"$*\" = \"" + args + "\" ] || { echo \"bad arguments: $*\" >&2; exit 2; }\n" +
                                    "while IFS= read -r l; do printf '%s\\n' \"$l\"; done < '" +
                                    harness::Fixture("ipmistat/" + fixture) + "'\n" + tail);
  ORV_GCC12_STRING_FALSE_POSITIVE_END
}
std::string fakeIpmitool(const std::string& dir, const std::string& tail = "exit 0\n") {
  return fakeTool(dir, "ipmitool", "sensor", "ipmitool-sensor.txt", tail);
}
std::string fakeIpmiSensors(const std::string& dir, const std::string& tail = "exit 0\n") {
  return fakeTool(dir, "ipmi-sensors", "--comma-separated-output --sdr-cache-recreate", "ipmi-sensors.csv", tail);
}

// "name value unit" per record, after checking what every record carries.
Names readOnce(collectors::IpmiCollector& c) {
  // A new queue for each call keeps records of an earlier reading out of the result.
  auto q = harness::Queue();
  c.Read(orvcore::Duration(0), q);
  Names v;
  for (const auto& m : harness::Drain(q)) {
    EXPECT_EQ(orvmetric::MapString(m->Tags()), "map[type:node]");
    // A missing entry becomes an empty string, so the check fails cleanly instead of dereferencing
    // a null pointer.
    EXPECT_EQ(m->Meta().find("group") ? *m->Meta().find("group") : "", "IPMI");
    EXPECT_EQ(m->Meta().find("source") ? *m->Meta().find("source") : "", "IpmiCollector");
    // Values are doubles even where the reading is whole, such as 45 or 4200.
    EXPECT_TRUE(std::holds_alternative<double>(*m->FindField("value")));
    const std::string* unit = m->FindMeta("unit");
    v.push_back(harness::Brief(m) + " " + (unit ? *unit : "-"));
  }
  return v;
}

TEST(IpmiCollector, IpmitoolReadingsWithUnits) {
  testsupport::TempDir d;
  fakeIpmitool(d.path());
  // Both tools are installed, so the units tell which one ran: ipmitool gives degC and Volts,
  // ipmi-sensors C and V.
  fakeIpmiSensors(d.path());
  testsupport::PathGuard g(d.path(), true);
  harness::Scope s("");
  collectors::IpmiCollector c;
  ASSERT_FALSE(c.Init("{}"));
  EXPECT_EQ(c.Name(), "IpmiCollector");
  // na readings and discrete sensors are no numbers; ipmitool wins over
  // ipmi-sensors.
  EXPECT_EQ(readOnce(c), (Names{"cpu_temp 45 degC", "ambient_temp 78.8 degF", "fan1 4200 RPM", "12v 12.19 Volts",
                                "pwr_consumption 210 Watts"}));
  EXPECT_TRUE(s.log.Errors().empty());
}

TEST(IpmiCollector, IpmiSensorsWhenIpmitoolIsMissing) {
  testsupport::TempDir d;
  fakeIpmiSensors(d.path());
  testsupport::PathGuard g(d.path(), true);
  harness::Scope s("");
  collectors::IpmiCollector c;
  // The configuration names FAN1 in exclude_devices, and the expected records still hold fan1.
  ASSERT_FALSE(c.Init(R"({"exclude_devices": ["FAN1"]})"));
  EXPECT_EQ(readOnce(c),
            (Names{"cpu_temp 45 C", "system_temp 32 C", "fan1 4200 RPM", "12v 12.19 V", "pwr_consumption 210 W"}));
  EXPECT_TRUE(s.log.Errors().empty());
}

TEST(IpmiCollector, ConfiguredProgramPathsAndNoReader) {
  testsupport::TempDir d, elsewhere;
  // The tool lies in a directory that is not on PATH, so only the configured path can lead to it.
  std::string tool = fakeIpmitool(elsewhere.path());
  testsupport::PathGuard g(d.path(), true);  // nothing on PATH
  harness::Scope s("");
  collectors::IpmiCollector c;
  ASSERT_FALSE(c.Init(R"({"ipmitool_path": ")" + tool + R"("})"));
  EXPECT_EQ(readOnce(c).size(), 5u);

  // Neither an empty configuration with nothing on PATH nor paths that lead nowhere give a reader;
  // both end in the same error.
  for (const char* cfg : {"{}", R"({"ipmitool_path": "/nonexistent/ipmitool", "ipmisensors_path": "nope"})"}) {
    collectors::IpmiCollector none;
    orvcore::Error err = none.Init(cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "no IPMI reader found");
    EXPECT_FALSE(none.Initialized());
  }
  collectors::IpmiCollector bad;
  EXPECT_TRUE(bad.Init(R"({"ipmitool_path": 5})"));
}

TEST(IpmiCollector, IpmitoolFailuresAreLoggedAndRecordsSentBeforeStay) {
  testsupport::TempDir d;
  // The script prints its five readings first, then writes to stderr and exits with status 1.
  std::string tool = fakeIpmitool(d.path(), "echo 'Could not open device at /dev/ipmi0: No such file' >&2\nexit 1\n");
  testsupport::PathGuard g(d.path(), true);
  harness::Scope s("");
  collectors::IpmiCollector c;
  ASSERT_FALSE(c.Init("{}"));
  EXPECT_EQ(readOnce(c).size(), 5u);
  // The exit status and the captured stderr share one log entry, with line ends written as
  // backslash and n.
  ASSERT_EQ(s.log.Errors().size(), 1u);
  EXPECT_NE(s.log.Errors()[0].find("[IpmiCollector|"), std::string::npos) << s.log.Errors()[0];
  EXPECT_NE(s.log.Errors()[0].find("[readIpmiTool(): Failed to wait for the end of command \"" + tool +
                                " sensor\": exit status 1\\n readIpmiTool(): command stderr: \"Could not open "
                                "device at /dev/ipmi0: No such file\\n\"\\n]"),
            std::string::npos)
      << s.log.Errors()[0];

  // Gone after Init: it does not start; the collector stays initialised.
  std::filesystem::remove(tool);
  // Drops the entry of the first failure, so the count of one below belongs to the failed start.
  s.log.Clear();
  EXPECT_TRUE(readOnce(c).empty());
  ASSERT_EQ(s.log.Errors().size(), 1u);
  EXPECT_NE(s.log.Errors()[0].find("[readIpmiTool(): Failed to start command \"" + tool + " sensor\": exec: \"" + tool +
                                "\": no such file or directory]"),
            std::string::npos)
      << s.log.Errors()[0];
  EXPECT_TRUE(c.Initialized());
}

TEST(IpmiCollector, IpmiSensorsFailureSendsNothing) {
  testsupport::TempDir d;
  // The readings do reach stdout here as well, so the empty result shows that they are held back
  // until the exit status is known.
  fakeIpmiSensors(d.path(), "echo 'ipmi_ctx_open_inband: driver timeout' >&2\nexit 1\n");
  testsupport::PathGuard g(d.path(), true);
  harness::Scope s("");
  collectors::IpmiCollector c;
  ASSERT_FALSE(c.Init("{}"));
  EXPECT_TRUE(readOnce(c).empty());
  EXPECT_EQ(s.log.Errors(), (Names{"exit status 1"}));
}

}  // namespace
