// The IPMI receiver without a controller: its configuration checks, the
// command it builds, the credential file, the parse of the tool's output,
// and runs of a fake ipmi-sensors (failures, a missing tool, a hung tool).

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/metricChan.h"
#include "receivers/ipmiReceiver.h"
#include "support/fakeCommand.h"
#include "support/harness.h"
#include "support/testProcess.h"

namespace {

using receivers::IPMIReceiver;
using receivers::IPMIReceiverClientConfig;
using testsupport::WaitFor;

// Builds the receiver under the fixed name "bmc", which is why the log checks below look for
// IPMIReceiver(bmc). New hands back the base type, so the pointer is released and cast down to
// reach ClientConfigs, CommandArgs and PrivateDir. A refused configuration gives a null pointer,
// and the cast keeps it null. The error is copied out only when the caller passes errOut.
std::unique_ptr<IPMIReceiver> make(const std::string& raw, orvcore::Error* errOut = nullptr) {
  auto [r, err] = IPMIReceiver::New("bmc", raw);
  if (errOut) *errOut = err;
  return std::unique_ptr<IPMIReceiver>(static_cast<IPMIReceiver*>(r.release()));
}

using harness::Drain;
using harness::Meta;
using harness::Tag;

TEST(IpmiReceiverConfigTest, ErrorsAreLoggedAndRefused) {
  // A run of JSON members without braces: each case adds its own "{", further members and "}".
  // Cases about a missing endpoint, username or password are written out in full, since a key in
  // this text cannot be taken away again.
  const std::string base = R"("type":"ipmi","username":"u","password":"p","endpoint":"ipmi-sensors://%h-bmc")";
  struct Case {
    std::string raw, error;
  };
  // Client configs are numbered from zero in the messages, so the fault in the second entry of the
  // LAN_2 case is reported as number 1. An empty host list counts as no host at all and gets the
  // same message as a missing client_config.
  const std::vector<Case> cases = {
      {R"({"type":"ipmi","colour":"red"})", R"(json: unknown field "colour")"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","interval":"1s"}]})", R"(json: unknown field "interval")"},
      {"{" + base + R"(,"fanout":"8"})", R"(json: cannot unmarshal string into field "fanout" of type int)"},
      {"{" + base + R"(,"interval":"often"})", R"(Failed to parse duration string interval='often': time: invalid duration "often")"},
      {"{" + base + R"(,"interval":"0s","client_config":[{"host_list":"n1"}]})", "interval must be greater than zero: 0s"},
      {R"({"type":"ipmi","username":"u","password":"p","client_config":[{"host_list":"n1"}]})",
       "client config number 0 requires endpoint"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1"},{"host_list":"n2","driver_type":"LAN_2"}]})",
       "client config number 1 has invalid driver type LAN_2"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","endpoint":"%h-bmc"}]})",
       "client config number 0 has invalid endpoint %h-bmc"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","endpoint":"a://b://c"}]})",
       "client config number 0 has invalid endpoint a://b://c"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","endpoint":"ipmi-sensors://admin:PW@%h-bmc"}]})",
       "client config number 0 has an endpoint with credentials in it; give them as username and password"},
      {R"({"type":"ipmi","password":"p","endpoint":"ipmi-sensors://%h","client_config":[{"host_list":"n1"}]})",
       "client config number 0 requires username"},
      {R"({"type":"ipmi","username":"u","endpoint":"ipmi-sensors://%h","client_config":[{"host_list":"n1"}]})",
       "client config number 0 requires password"},
      {"{" + base + R"(,"client_config":[{"host_list":"n[3-1]"}]})",
       "client config number 0 failed to parse host list n[3-1]: single range start is greater than end: 3-1"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","cli_options":["--fanout=8"]}]})",
       "client config number 0: do not set fanout in cli_options. Use json config fanout instead"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","cli_options":["-W","opensesspriv","-F"]}]})",
       "client config number 0: do not set fanout in cli_options. Use json config fanout instead"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","cli_options":["-u"]}]})",
       "client config number 0: do not set username in cli_options. Use json config username instead"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","cli_options":["--password=x"]}]})",
       "client config number 0: do not set password in cli_options. Use json config password instead"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","cli_options":["-h"]}]})",
       "client config number 0: do not set hostname in cli_options. Use json config host_list instead"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","cli_options":["--driver-type=LAN"]}]})",
       "client config number 0: do not set driver type in cli_options. Use json config driver_type instead"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","cli_options":["--no-header-output"]}]})",
       "client config number 0: Do not use option --no-header-output in cli_options, it is used internally"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","cli_options":["--config-file=/etc/x"]}]})",
       "client config number 0: Do not use option --config-file=/etc/x in cli_options, it is used internally"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","password":"a\nworkaround-flags x"}]})",
       "client config number 0: the password holds a control character"},
      {"{" + base + R"(,"client_config":[{"host_list":""}]})", "at least one IPMI host config is required"},
      {"{" + base + "}", "at least one IPMI host config is required"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so that the count of one entry below cannot be met or spoilt
    // by an earlier case.
    harness::LogCapture log(true);
    orvcore::Error err;
    EXPECT_FALSE(make(c.raw, &err)) << c.raw;
    EXPECT_EQ(err.message(), c.error) << c.raw;
    // Parser errors come after "Error reading config:", the others alone;
    // either way under the display name, and no password in the log.
    auto errors = log.ErrorsWith(c.error);
    // ASSERT rather than EXPECT, because the next line reads errors[0]; a failure here ends the
    // whole test, not just this case.
    ASSERT_EQ(errors.size(), 1u) << c.raw;
    EXPECT_NE(errors[0].find("IPMIReceiver(bmc)"), std::string::npos) << errors[0];
    // rfind with position 0 matches only at the start of the text, so this picks the cases whose
    // message begins with "json:".
    if (c.error.rfind("json:", 0) == 0) {
      EXPECT_NE(errors[0].find("Error reading config: json:"), std::string::npos);
    }
  }
}

TEST(IpmiReceiverConfigTest, ClientConfigsTakeTheDefaultsAndTheCommandHoldsNoPassword) {
  harness::LogCapture log(true);
  // The password needs care twice: after JSON decoding it is s3cr#t "x", with a hash sign, a blank
  // and quotes that the credential file must escape. The first client config leaves fanout, driver
  // type and credentials to the defaults; the second overrides them.
  auto r = make(R"({"type":"ipmi","interval":"10s","fanout":16,"username":"admin","password":"s3cr#t \"x\"",
    "endpoint":"ipmi-sensors://%h-bmc","exclude_metrics":["power"],
    "client_config":[
      {"host_list":"node[01-02]","exclude_metrics":["fan_speed"],"cli_options":["-W","opensesspriv"]},
      {"host_list":"login1","fanout":2,"driver_type":"LAN","endpoint":"other://%h","username":"","password":"pw2"}]})");
  ASSERT_TRUE(r);
  // Two hosts from node[01-02] and one from login1 make the three in the message.
  EXPECT_EQ(log.Entries().info.back().find("[IPMIReceiver(bmc)] [monitoring 3 IPMI hosts]") != std::string::npos, true)
      << log.Entries().info.back();
  const auto& cs = r->ClientConfigs();
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].Protocol, "ipmi-sensors");
  EXPECT_EQ(cs[0].Fanout, 16);
  EXPECT_EQ(cs[0].DriverType, "LAN_2_0");
  // The host list is expanded first and each name then put in place of %h: node[01-02] with %h-bmc
  // gives node01-bmc and node02-bmc, joined by a comma as one argument.
  EXPECT_EQ(cs[0].IPMIHosts, "node01-bmc,node02-bmc");
  EXPECT_EQ(cs[0].NumHosts, 2);
  // The map leads back from the controller's name, which the tool prints, to the host name the
  // records carry.
  EXPECT_EQ(cs[0].IPMI2HostMapping.at("node02-bmc"), "node02");
  // The client's own exclusions are added to the top-level ones and do not replace them.
  EXPECT_EQ(cs[0].isExcluded, (std::set<std::string, std::less<>>{"fan_speed", "power"}));
  EXPECT_EQ(cs[1].Protocol, "other");
  EXPECT_EQ(cs[1].Fanout, 2);
  EXPECT_EQ(cs[1].DriverType, "LAN");
  EXPECT_EQ(cs[1].Username, "");  // an empty text counts as set
  EXPECT_EQ(cs[1].Password, "pw2");

  // The full list is compared, so order counts: the fixed options, then those the receiver derives
  // from the configuration, then the user's cli_options at the end.
  const std::vector<std::string> args = r->CommandArgs(cs[0]);
  std::vector<std::string> want(receivers::kIpmiSensorsFixedOptions);
  want.insert(want.end(), {"--fanout", "16", "--driver-type", "LAN_2_0", "--hostname", "node01-bmc,node02-bmc",
                           "--username", "admin", "--config-file", cs[0].configFile, "--sdr-cache-directory",
                           r->PrivateDir(), "--quiet-cache", "-W", "opensesspriv"});
  EXPECT_EQ(args, want);
  // Only the first letters of the password are searched for, because the rest holds characters
  // that quoting would change; a quoted copy would slip past a search for the whole text.
  for (const auto& a : args) EXPECT_EQ(a.find("s3cr"), std::string::npos) << a;

  // The private directory and the credential files: only this user can
  // read them, and the password is quoted in FreeIPMI's form.
  struct stat st;
  ASSERT_EQ(::stat(r->PrivateDir().c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so those must be unset
  // as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(cs[0].configFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  std::string content = testsupport::ReadFile(cs[0].configFile);
  // In the file the line reads password "s3cr\#t \"x\"": a backslash stands before the hash sign
  // and before each inner quote. The line breaks in the search text make sure that nothing else
  // shares the line.
  EXPECT_NE(content.find("\npassword \"s3cr\\#t \\\"x\\\"\"\n"), std::string::npos) << content;

  // Copied before Close, so the check afterwards does not depend on what PrivateDir gives once the
  // receiver is closed.
  const std::string dir = r->PrivateDir();
  r->Close();
  EXPECT_FALSE(std::filesystem::exists(dir));
  for (const auto& e : log.Entries().debug) EXPECT_EQ(e.find("s3cr"), std::string::npos) << e;
}

// Twelve thousand controllers do not fit into one argument (the kernel's
// bound is 128 KiB): they are split over runs, each within the bound, none
// lost or repeated.
TEST(IpmiReceiverConfigTest, ManyControllersAreSplitOverRunsWithinTheArgumentBound) {
  harness::LogCapture log(true);
  auto r = make(R"({"type":"ipmi","username":"u","password":"p","endpoint":"ipmi-sensors://%h-bmc",
    "client_config":[{"host_list":"node[00001-12000]"}]})");
  ASSERT_TRUE(r);
  const auto& c = r->ClientConfigs().at(0);
  // Each name such as node00001-bmc has 13 characters, 14 with its comma, so 12000 of them take
  // 167999 bytes against a bound of 131072; one run cannot hold them.
  ASSERT_GE(c.HostBatches.size(), 2u);
  std::string joined;
  // Joining the batches with commas must give the complete host string again. That one comparison
  // shows that no host is lost, repeated, moved or cut in the middle of its name.
  for (size_t b = 0; b < c.HostBatches.size(); ++b) {
    EXPECT_LE(c.HostBatches[b].size(), receivers::MaxHostArgument());
    const auto args = r->CommandArgs(c, b);
    auto h = std::find(args.begin(), args.end(), "--hostname");
    ASSERT_NE(h, args.end());
    EXPECT_EQ(*(h + 1), c.HostBatches[b]);
    joined += (b ? "," : "") + c.HostBatches[b];
  }
  EXPECT_EQ(joined, c.IPMIHosts);
}

// A daemon killed with SIGKILL leaves its password file behind: the next
// receiver removes directories of ours whose process is gone, and only those.
TEST(IpmiReceiverConfigTest, StaleCredentialDirectoriesOfDeadProcessesAreRemoved) {
  harness::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // The text is copied because setenv may invalidate the pointer getenv returned; from here on old
  // only tells whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // The pid of a process that has ended.
  testsupport::RunResult done = testsupport::Run({"/bin/sh", "-c", "echo $$"}, std::chrono::seconds(5));
  // The shell prints its own pid and ends, which gives a number that belonged to a real process.
  // stol stops at the line break after it.
  const std::string dead = tmp.path() + "/orvmetricd-ipmi-" + std::to_string(std::stol(done.out)) + "-AbCdEf";
  const std::string alive = tmp.path() + "/orvmetricd-ipmi-1-AbCdEf";  // init never ends
  // No pid can be read from this name, so nothing shows that its owner is dead and the directory
  // has to stay.
  const std::string other = tmp.path() + "/orvmetricd-ipmi-x";
  // Each directory gets a file, so removing the stale one takes a recursive delete.
  for (const auto& d : {dead, alive, other}) {
    std::filesystem::create_directories(d);
    testsupport::WriteFile(d + "/client0.conf", "password \"old\"\n");
  }
  {
    harness::LogCapture log(true);
    auto r = make(R"({"type":"ipmi","username":"u","password":"p","endpoint":"ipmi-sensors://%h",
      "client_config":[{"host_list":"n1"}]})");
    ASSERT_TRUE(r);
    // The new directory carries the pid of this process after the common prefix; that number is
    // what a later receiver would check.
    EXPECT_EQ(r->PrivateDir().rfind(tmp.path() + "/orvmetricd-ipmi-" + std::to_string(::getpid()) + "-", 0), 0u);
    r->Close();
  }
  // Unset and empty are different states of TMPDIR, so a variable that was not there before is
  // removed instead of being set to "".
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(alive));
  EXPECT_TRUE(std::filesystem::exists(other));
}

// Masking must hide the password without pointing at its letters: a
// one-letter password leaves "ipmi-sensors" as it is.
TEST(IpmiReceiverConfigTest, MaskingReplacesThePasswordAsAWordOrArgumentOnly) {
  // The password is masked between blanks, inside quotes and before a comma, while pwpw stays,
  // since there it is only part of a longer word.
  EXPECT_EQ(receivers::MaskPassword("a pw b pwpw \"pw\", pw", "pw"), "a <PW> b pwpw \"<PW>\", <PW>");
  EXPECT_EQ(receivers::MaskPassword("ipmi-sensors: password p invalid", "p"), "ipmi-sensors: password <PW> invalid");
  // An empty password matches nothing and leaves the text unchanged.
  EXPECT_EQ(receivers::MaskPassword("--password x", ""), "--password x");
  // Only the argument equal to the password is replaced: p-bmc begins with the same letter and is
  // kept.
  EXPECT_EQ(receivers::MaskedCommandLine("ipmi-sensors", {"--hostname", "p-bmc", "p"}, "p"),
            "ipmi-sensors --hostname p-bmc <PW>");
}

TEST(IpmiSensorsParserTest, LinesBecomeRecordsByTheMappingTable) {
  IPMIReceiverClientConfig c;
  // Only these two controllers are known, so a line from node02-bmc is skipped. The second key
  // holds a colon of its own: the separator after the controller is a colon followed by a blank,
  // which the one before the port is not.
  c.IPMI2HostMapping = {{"node01-bmc", "node01"}, {"127.0.0.1:623", "sim"}};
  receivers::IpmiSensorsParser p("IPMIReceiver(x)", c);
  struct Case {
    std::string line;
    std::string metric, name, unit, host;  // metric empty: skipped
    double value;
  };
  // A valid line has six comma-separated fields after the controller. The unit can outweigh the
  // sensor type: Volt_P12V is typed Voltage but read in Watts, so it becomes power and keeps its
  // volt_ prefix, whereas Volt_VBAT in Volts becomes vbat. In "01-CPU Temp" the number prefix and
  // the Temp ending go, which leaves cpu. Skipped are lines with five or seven fields, a second
  // separator, a reading that is no number, or a type and unit that the mapping does not pair,
  // such as CFM on a Cooling Device.
  const std::vector<Case> cases = {
      {"node01-bmc: 2,01-CPU Temp,Temperature,45.00,degrees C,'OK'", "temperature", "cpu", "degC", "node01", 45},
      {"node01-bmc: 3,Inlet Temp,Temperature,98.60,degrees F,'OK'", "temperature", "inlet", "degF", "node01", 98.6},
      {"node01-bmc: 4,PS1 Power,Power Supply,320.00,Watts,'OK'", "power", "ps1", "Watts", "node01", 320},
      {"node01-bmc: 5,PWR_CPU0_PWR,Other Units Based Sensor,80,Watts,'OK'", "power", "cpu0", "Watts", "node01", 80},
      {"node01-bmc: 6,12V,Voltage,12.10,Volts,'OK'", "voltage", "12v", "Volts", "node01", 12.1},
      {"node01-bmc: 7,Volt_VBAT,Voltage,3.10,Volts,'OK'", "voltage", "vbat", "Volts", "node01", 3.1},
      {"node01-bmc: 8,Volt_P12V,Voltage,300.00,Watts,'OK'", "power", "volt_p12v", "Watts", "node01", 300},
      {"node01-bmc: 9,PSU1 Current,Current,1.50,Amps,'OK'", "current", "psu1_current", "Ampere", "node01", 1.5},
      {"node01-bmc: 10,FAN1 Tach,Fan,3000.00,RPM,'OK'", "fan_speed", "fan1", "RPM", "node01", 3000},
      {"node01-bmc: 11,SPD_FAN2,Fan,2000.00,RPM,'OK'", "fan_speed", "fan2", "RPM", "node01", 2000},
      {"node01-bmc: 12, System Air Flow ,Other Units Based Sensor,40.00,CFM,'OK'", "air_flow", "system",
       "CubicFeetPerMinute", "node01", 40},
      {"node01-bmc: 13,CPU Utilization,Processor,12.00,%,'OK'", "utilization", "cpu", "percent", "node01", 12},
      {"node01-bmc: 14,IO Utilization,Other Units Based Sensor,3.00,unspecified,'OK'", "utilization", "io",
       "percent", "node01", 3},
      {"127.0.0.1:623: 2,CPU Temp,Temperature,95.00,degrees C,'At or Above (>=) Upper Critical Threshold'",
       "temperature", "cpu", "degC", "sim", 95},
      // Skipped lines.
      {"node01-bmc: 15,Absent Temp,Temperature,N/A,degrees C,N/A", "", "", "", "", 0},
      {"node01-bmc: 16,PSU1 Status,Power Supply,N/A,N/A,'Presence detected'", "", "", "", "", 0},
      {"node02-bmc: 17,CPU Temp,Temperature,45.00,degrees C,'OK'", "", "", "", "", 0},
      {"node01-bmc: 18,CPU Temp,Temperature,45.00,degrees C", "", "", "", "", 0},
      {"node01-bmc: 19,CPU Temp,Temperature,45.00,degrees C,'OK','x'", "", "", "", "", 0},
      {"node01-bmc: 20,CPU: Temp,Temperature,45.00,degrees C,'OK'", "", "", "", "", 0},
      {"node01-bmc: 21,Odd,Temperature,hot,degrees C,'OK'", "", "", "", "", 0},
      {"node01-bmc: 22,Air Flow,Cooling Device,40.00,CFM,'OK'", "", "", "", "", 0},
      {"node01-bmc: 23,Chassis Intrusion,Physical Security,1.00,unspecified,'OK'", "", "", "", "", 0},
      {"node01-bmc: ipmi-sensors: connection timeout", "", "", "", "", 0},
      {"", "", "", "", "", 0},
  };
  for (const Case& cs : cases) {
    auto m = p.Parse(cs.line);
    if (cs.metric.empty()) {
      EXPECT_FALSE(m) << cs.line;
      continue;
    }
    // Ends the test on a missing record, since the checks below dereference it.
    ASSERT_TRUE(m) << cs.line;
    EXPECT_EQ(m->Name(), cs.metric) << cs.line;
    EXPECT_EQ(Tag(m, "name"), cs.name) << cs.line;
    EXPECT_EQ(Tag(m, "hostname"), cs.host) << cs.line;
    EXPECT_EQ(Tag(m, "type"), "node") << cs.line;
    EXPECT_EQ(Meta(m, "unit"), cs.unit) << cs.line;
    EXPECT_EQ(Meta(m, "group"), "IPMI");
    EXPECT_EQ(Meta(m, "source"), "IPMIReceiver(x)");
    auto [v, ok] = m->GetField("value");
    // Checked before std::get, which would throw if the variant did not hold a double.
    ASSERT_TRUE(ok);
    EXPECT_DOUBLE_EQ(std::get<double>(v), cs.value) << cs.line;
  }
  // The config is changed after the parser was built and the next line is judged by the new set:
  // the parser reads the caller's object and holds no copy, so the config must outlive it.
  c.isExcluded = {"fan_speed"};
  EXPECT_FALSE(p.Parse("node01-bmc: 10,FAN1 Tach,Fan,3000.00,RPM,'OK'"));
  EXPECT_TRUE(p.Parse("node01-bmc: 6,12V,Voltage,12.10,Volts,'OK'"));
}

// Runs of a fake tool: what it prints is delivered even when it fails, its
// failure is logged with its error output, and no log entry holds the
// password.
class IpmiReceiverRunTest : public ::testing::Test {
 protected:
  // Prepares a receiver wired to the queue but does not start it; each test calls Start once its
  // own settings are made. The text in extra lands inside the client config, right after
  // host_list. With an interval of one hour only the poll made at the start falls within a test,
  // so exact counts of records and log entries are possible.
  std::unique_ptr<IPMIReceiver> start(const std::string& toolBody, const std::string& extra = "") {
    // An empty body writes no tool, which the missing-tool test relies on.
    if (!toolBody.empty()) testsupport::WriteTool(dir_.path(), "ipmi-sensors", toolBody);
    auto r = make(R"({"type":"ipmi","interval":"1h","username":"admin","password":"Hunter2",
      "endpoint":"ipmi-sensors://%h-bmc","client_config":[{"host_list":"node[01-02]")" + extra + "}]}");
    if (!r) return r;
    r->SetSink(q_);
    return r;
  }
  // Must stay ahead of path_, whose initializer reads the directory's path. Destruction runs the
  // other way round, so PATH is restored before the directory goes.
  harness::TempDir dir_;
  testsupport::PathGuard path_{dir_.path()};
  orvmetric::MetricChan q_ = orvmetric::MakeMetricChan(100);
};

TEST_F(IpmiReceiverRunTest, OutputIsDeliveredAndAFailureLoggedWithItsErrorOutput) {
  harness::LogCapture log(true);
  // The fake tool saves its arguments, then cuts the path after --config-file out of them with sed
  // and copies that file. The copy has to be made during the run, because Close removes the
  // credentials. It then prints one record per host, writes the password to its error output and
  // fails with status 1.
  auto r = start("echo \"$@\" > " + dir_.file("args") +
                 "\ncat \"$(echo \"$@\" | sed 's/.*--config-file \\([^ ]*\\).*/\\1/')\" > " + dir_.file("conf") +
                 "\necho 'node01-bmc: 2,CPU Temp,Temperature,45.00,degrees C,'\"'OK'\""
                 "\necho 'node02-bmc: 3,FAN1,Fan,3000.00,RPM,'\"'OK'\""
                 "\necho 'node02-bmc: ipmi-sensors: password invalid Hunter2' >&2\nexit 1\n");
  ASSERT_TRUE(r);
  (void)r->Start();
  // This entry reports the exit status too, so once it is there the tool has ended and both saved
  // files are complete.
  ASSERT_TRUE(WaitFor([&] { return log.CountError("command stderr") > 0; }, std::chrono::seconds(5)));
  r->Close();
  auto recs = Drain(q_);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(Tag(recs[0], "hostname"), "node01");
  EXPECT_EQ(recs[0]->Name(), "temperature");
  EXPECT_EQ(Tag(recs[1], "hostname"), "node02");
  EXPECT_EQ(recs[1]->Name(), "fan_speed");
  // The two checks belong together: the password is absent from the arguments and yet reaches the
  // tool through the file.
  EXPECT_EQ(testsupport::ReadFile(dir_.file("args")).find("Hunter2"), std::string::npos);
  EXPECT_NE(testsupport::ReadFile(dir_.file("conf")).find("password \"Hunter2\""), std::string::npos);

  auto errs = log.ErrorsWith("doReadMetric(): Failed to wait for the end of command \"ipmi-sensors --always-prefix");
  ASSERT_EQ(errs.size(), 1u);
  // The entry holds line breaks as a backslash and an n, not as real ones, hence the doubled
  // backslashes. The password the tool printed itself appears as <PW>.
  EXPECT_NE(errs[0].find(": exit status 1\\n doReadMetric(): command stderr: \"node02-bmc: ipmi-sensors: password "
                         "invalid <PW>\\n\"\\n]"),
            std::string::npos)
      << errs[0];
  for (const auto& e : log.Entries().error) EXPECT_EQ(e.find("Hunter2"), std::string::npos) << e;
  for (const auto& e : log.Entries().info) EXPECT_EQ(e.find("Hunter2"), std::string::npos) << e;
}

TEST_F(IpmiReceiverRunTest, AMissingToolIsLoggedAtEveryPoll) {
  // An ipmi-sensors installed on the machine must not be found here, or the command would start
  // and the expected entry would never come.
  testsupport::PathGuard only(dir_.path(), true);
  harness::LogCapture log(true);
  auto r = start("");
  ASSERT_TRUE(r);
  (void)r->Start();
  ASSERT_TRUE(WaitFor([&] { return log.CountError("doReadMetric(): Failed to start command") > 0; },
                      std::chrono::seconds(5)));
  r->Close();
  // One entry, because the hour-long interval leaves room for a single poll.
  EXPECT_EQ(log.CountError("executable file not found in $PATH"), 1u);
}

TEST_F(IpmiReceiverRunTest, AHungToolIsKilledAtItsTimeLimitAndReaped) {
  harness::LogCapture log(true);
  // With exec, sleep takes over the shell's pid, so the number in the file is that of the process
  // the time limit has to end.
  auto r = start("echo $$ > " + dir_.file("pid") + "\nexec sleep 30\n");
  ASSERT_TRUE(r);
  // Set before Start, so that the first and only poll already runs under it; 300 ms is far below
  // the 30 s the tool would sleep.
  r->SetCommandTimeout(std::chrono::milliseconds(300));
  (void)r->Start();
  ASSERT_TRUE(WaitFor([&] { return log.CountError("signal: killed") > 0; }, std::chrono::seconds(10)));
  r->Close();
  EXPECT_EQ(log.CountError("(time limit of 300ms reached)"), 1u);
  pid_t pid = std::stoi(testsupport::ReadFile(dir_.file("pid")));
  // Signal 0 sends nothing and only asks whether the pid exists. A killed process that nobody has
  // waited for would still be found, so the failure of this call shows that it was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0) << "the tool is still there";
}

// A hung tool must not hold up the stop: Close kills the run with its
// process group (the tool's own children too) and removes the password file.
TEST_F(IpmiReceiverRunTest, CloseDuringAHungPollKillsTheToolAndRemovesTheCredentials) {
  harness::LogCapture log(true);
  // Without exec the shell stays alive as parent of two sleeps, one in the background, so killing
  // the shell alone would leave children behind.
  auto r = start("echo $$ > " + dir_.file("pid") +
                 "\necho 'node01-bmc: 2,CPU Temp,Temperature,45.00,degrees C,OK'\nsleep 300 & sleep 300\n");
  ASSERT_TRUE(r);
  auto* ipmi = static_cast<receivers::IPMIReceiver*>(r.get());
  const std::string dir = ipmi->PrivateDir();
  (void)r->Start();
  // A record in the queue while the tool still sleeps shows two things: the run is under way, and
  // lines are delivered as they come, not when the tool ends.
  ASSERT_TRUE(WaitFor([&] { return q_->Len() > 0; }, std::chrono::seconds(5)));
  r->Close();
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The shell's pid serves as the group id, which holds because the receiver starts the tool as
  // leader of its own process group.
  const pid_t pgid = static_cast<pid_t>(std::stol(testsupport::ReadFile(dir_.file("pid"))));
  // The group is given a moment to vanish, since killed children whose parent is gone are reaped
  // by another process.
  EXPECT_TRUE(WaitFor([&] { return !testsupport::ProcessGroupLives(pgid); }, std::chrono::seconds(2)))
      << "a process of the tool's group outlived Close";
  // A run ended by Close is no failure of the tool and must not be logged as one.
  EXPECT_EQ(log.CountError("doReadMetric()"), 0u);
  // The record delivered before the kill is still in the queue after Close.
  EXPECT_EQ(Drain(q_).size(), 1u);
}

// Sensors without a name would merge into one series: skipped and counted.
TEST(IpmiSensorsParserTest, ASensorWithoutANameIsSkippedAndCounted) {
  IPMIReceiverClientConfig c;
  c.IPMI2HostMapping = {{"b", "h"}};
  receivers::IpmiSensorsParser p("IPMIReceiver(x)", c);
  EXPECT_EQ(p.Parse("b: 1,  ,Temperature,40,degrees C,OK"), nullptr);
  // The name is not blank at first, but dropping the number prefix 01- leaves nothing of it.
  EXPECT_EQ(p.Parse("b: 2,01-,Temperature,40,degrees C,OK"), nullptr);
  EXPECT_NE(p.Parse("b: 3,CPU,Temperature,40,degrees C,OK"), nullptr);
  // Taking the count also resets it: the two skipped lines are reported once, and the second call
  // gives zero.
  EXPECT_EQ(p.TakeUnnamed(), 2u);
  EXPECT_EQ(p.TakeUnnamed(), 0u);
}

}  // namespace
