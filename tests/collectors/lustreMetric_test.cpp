#include "collectors/lustreMetric.h"

#include <gtest/gtest.h>

#include <filesystem>
#include "pkg/orvCore/dropCount.h"

#include <map>
#include <string>
#include <vector>

#include "collectors/pfsTestUtil.h"

namespace {

using harness::Drain;
using harness::Queue;
using Values = std::map<std::string, std::string>;  // "device/metric" -> value

// All three switches are on because none of them is on by default: an empty configuration makes
// Init fail with "no metrics to collect".
const char* kAll = R"({"send_abs_values": true, "send_diff_values": true, "send_derived_values": true})";
// For the tests of a hanging lctl: long enough for a loaded machine to run
// the fake when it answers.
const char* kAllLimited = R"({"send_abs_values": true, "send_diff_values": true, "send_derived_values": true,
                              "command_timeout": "1s"})";

// The records are counted apart from the map, since two records with the same device and metric
// would share one key and the duplicate would go unnoticed.
struct Reading {
  Values values;
  size_t records = 0;
};

Reading readOnce(collectors::LustreCollector& c) {
  auto q = Queue();
  c.Read(orvcore::Duration(0), q);
  Reading r;
  for (const auto& m : Drain(q)) {
    EXPECT_EQ(harness::Tag(m, "type"), "node");
    EXPECT_EQ(harness::Meta(m, "group"), "Lustre");
    EXPECT_EQ(harness::Meta(m, "source"), "LustreCollector");
    r.values[harness::Tag(m, "device") + "/" + m->Name()] = pfstest::Value(m);
    ++r.records;
  }
  return r;
}

struct Env {
  pfstest::FakeTool lctl{"lustrestat/bin"};
  harness::FakeClock clock;
  harness::FixtureRoot root{""};
  harness::LogCapture log;
  collectors::LustreCollector c;
  orvcore::Error Init(const std::string& cfg) {
    c.SetClock(clock.Fn());
    c.SetUserLookup(pfstest::Root);
    return c.Init(cfg);
  }
};

// Init lists the devices (one call printing both) and reads each once, so
// the first Read sees the third step of every counter; one step over 10 s.
TEST(LustreCollector, AbsoluteDifferenceAndRatePerDevice) {
  Env e;
  ASSERT_FALSE(e.Init(kAll));
  EXPECT_EQ(e.c.Name(), "LustreCollector");
  EXPECT_TRUE(e.c.Parallel());
  e.clock.Advance(std::chrono::seconds(10));
  Reading r = readOnce(e.c);
  // 2 devices times 24 metrics: 10 absolute values, 10 differences and 4 rates.
  EXPECT_EQ(r.records, 48u);
  for (const std::string dev : {"scratch-ab12", "work-cd34"}) {
    // Worked for lustre_read_bytes, whose step is 40960: the third step is 122880, the reference
    // from Init is 81920, the difference is 40960, and over 10 s that gives a lustre_read_bw of
    // 4096.
    const Values want = {
        {"lustre_read_requests", "i:30"},  {"lustre_write_requests", "i:15"},  {"lustre_read_bytes", "i:122880"},
        {"lustre_write_bytes", "i:61440"}, {"lustre_open", "i:9"},             {"lustre_close", "i:9"},
        {"lustre_setattr", "i:3"},         {"lustre_getattr", "i:6"},          {"lustre_statfs", "i:3"},
        {"lustre_inode_permission", "i:12"}, {"lustre_read_requests_diff", "i:10"},
        {"lustre_write_requests_diff", "i:5"}, {"lustre_read_bytes_diff", "i:40960"},
        {"lustre_write_bytes_diff", "i:20480"}, {"lustre_open_diff", "i:3"}, {"lustre_close_diff", "i:3"},
        {"lustre_setattr_diff", "i:1"},    {"lustre_getattr_diff", "i:2"},     {"lustre_statfs_diff", "i:1"},
        {"lustre_inode_permission_diff", "i:4"}, {"lustre_read_requests_rate", "f:1"},
        {"lustre_write_requests_rate", "f:0.5"}, {"lustre_read_bw", "f:4096"}, {"lustre_write_bw", "f:2048"}};
    for (const auto& [metric, v] : want) EXPECT_EQ(r.values[dev + "/" + metric], v) << dev << " " << metric;
  }
  // The exact call list pins the cost as well as the order: one listing, one call per device in
  // Init, then one per device in Read. Every call moves the fake's counters, so the values above
  // hold only for this sequence.
  EXPECT_EQ(e.lctl.Calls(), (std::vector<std::string>{
                                "get_param llite.*.stats", "get_param llite.scratch-ab12.stats",
                                "get_param llite.work-cd34.stats", "get_param llite.scratch-ab12.stats",
                                "get_param llite.work-cd34.stats"}));
  EXPECT_TRUE(e.log.Errors().empty());
}

TEST(LustreCollector, UnitsFollowTheDefinitions) {
  Env e;
  e.lctl.Set("devices", "scratch-ab12");
  ASSERT_FALSE(e.Init(kAll));
  e.clock.Advance(std::chrono::seconds(1));
  auto q = Queue();
  e.c.Read(orvcore::Duration(0), q);
  std::map<std::string, std::string> units;
  for (const auto& m : Drain(q)) units[m->Name()] = harness::Meta(m, "unit");
  EXPECT_EQ(units["lustre_read_requests"], "requests");
  EXPECT_EQ(units["lustre_write_bytes_diff"], "bytes");
  EXPECT_EQ(units["lustre_read_requests_rate"], "requests/sec");
  EXPECT_EQ(units["lustre_write_bw"], "bytes/sec");
  EXPECT_EQ(units["lustre_open"], "<none>");
  EXPECT_EQ(units["lustre_statfs_diff"], "<none>");
}

// What each option selects, or why Init refuses.
TEST(LustreCollector, OptionsSelectMetricsOrFailInit) {
  struct Case {
    std::string config;
    std::vector<std::string> names;  // of one device, in order; empty: Init fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"send_derived_values": true})",
       {"lustre_read_requests_rate", "lustre_write_requests_rate", "lustre_read_bw", "lustre_write_bw"}, ""},
      {R"({"send_diff_values": true, "exclude_metrics": ["lustre_open_diff", "lustre_close_diff", "lustre_setattr_diff",
          "lustre_getattr_diff", "lustre_statfs_diff", "lustre_inode_permission_diff"]})",
       {"lustre_read_requests_diff", "lustre_write_requests_diff", "lustre_read_bytes_diff", "lustre_write_bytes_diff"},
       ""},
      {R"({"send_abs_values": true, "exclude_metrics": ["lustre_read_requests", "lustre_write_requests",
          "lustre_read_bytes", "lustre_write_bytes", "lustre_open", "lustre_close", "lustre_setattr",
          "lustre_getattr", "lustre_statfs", "lustre_inode_permission"]})",
       {}, "no metrics to collect"},
      {"{}", {}, "no metrics to collect"},
      {R"({"send_abs_values": "yes"})", {}, "send_abs_values"},
      {R"({"send_abs_values": true, "command_timeout": "0s"})", {}, "command_timeout must be greater than zero"},
      {R"([1])", {}, "cannot unmarshal"},
  };
  for (const auto& k : cases) {
    Env e;
    e.lctl.Set("devices", "scratch-ab12");
    orvcore::Error err = e.Init(k.config);
    if (k.names.empty()) {
      ASSERT_TRUE(err) << k.config;
      EXPECT_NE(err.message().find(k.error), std::string::npos) << err.message();
      continue;
    }
    ASSERT_FALSE(err) << k.config << ": " << err.message();
    e.clock.Advance(std::chrono::seconds(1));
    auto q = Queue();
    e.c.Read(orvcore::Duration(0), q);
    std::vector<std::string> names;
    for (const auto& m : Drain(q)) names.push_back(m->Name());
    EXPECT_EQ(names, k.names) << k.config;
  }
}

// Where lctl comes from, and what stops Init before it runs.
TEST(LustreCollector, FindingLctlSudoAndRoot) {
  testsupport::TempDir empty, tools;
  const std::string fake = harness::Fixture("lustrestat/bin/lctl");
  testsupport::WriteTool(tools.path(), "sudo", "echo \"sudo $*\" >> \"$ORV_FAKE_STATE/calls\"\nexec \"$@\"\n");
  struct Case {
    std::string config;
    std::string path;  // PATH for the case
    pfstest::UserFn user;
    std::string error;  // empty: Init succeeds
    std::string firstCall;
    size_t errorEntries;
  };
  const std::string sel = R"("send_abs_values": true)";
  const std::vector<Case> cases = {
      {"{" + sel + R"(, "lctl_command": ")" + fake + "\"}", empty.path(), pfstest::Root, "", "get_param llite.*.stats", 0},
      {"{" + sel + R"(, "lctl_command": "/nowhere/lctl"})", harness::Fixture("lustrestat/bin"), pfstest::Root, "",
       "get_param llite.*.stats", 0},
      {"{" + sel + R"(, "lctl_command": "/nowhere/lctl"})", empty.path(), pfstest::Root,
       "exec: \"lctl\": executable file not found in $PATH", "", 0},
      {"{" + sel + R"(, "use_sudo": true, "lctl_command": ")" + fake + "\"}", tools.path(), pfstest::User, "",
       "sudo " + fake + " get_param llite.*.stats", 0},
      {"{" + sel + R"(, "use_sudo": true, "lctl_command": ")" + fake + "\"}", empty.path(), pfstest::Root,
       "exec: \"sudo\": executable file not found in $PATH", "", 1},
      {"{" + sel + R"(, "lctl_command": ")" + fake + "\"}", empty.path(), pfstest::User,
       "Lustre file system statistics can only be queried by user root", "", 1},
      {"{" + sel + R"(, "lctl_command": ")" + fake + "\"}", empty.path(), pfstest::NoUser,
       "user: unknown userid 4711", "", 1},
  };
  for (const auto& k : cases) {
    pfstest::FakeTool state("lustrestat/bin");
    testsupport::PathGuard g(k.path, true);
    harness::LogCapture s;
    collectors::LustreCollector c;
    c.SetUserLookup(k.user);
    orvcore::Error err = c.Init(k.config);
    EXPECT_EQ(err ? err.message() : "", k.error) << k.config;
    EXPECT_EQ(s.Errors().size(), k.errorEntries) << k.config;
    // A node without the tool is told apart from a wrong configuration.
    EXPECT_EQ(err.unavailable(), k.error.find("executable file not found") != std::string::npos) << k.config;
    if (k.error.empty()) {
      ASSERT_FALSE(state.Calls().empty());
      EXPECT_EQ(state.Calls()[0], k.firstCall);
    }
  }
  {
    pfstest::FakeTool state("lustrestat/bin");
    state.Set("devices", "");
    collectors::LustreCollector c;
    c.SetUserLookup(pfstest::Root);
    orvcore::Error err = c.Init("{" + sel + "}");
    EXPECT_EQ(err ? err.message() : "", "no Lustre devices found");
  }
}

// A failing lctl, output that is no statistics, and a missing line all
// repeat the last values: differences and rates 0, nothing logged.
TEST(LustreCollector, FailingGarbageAndMissingLinesRepeatTheLastValues) {
  for (const std::string mode : {"fail", "garbage", "nostatfs", "negative"}) {
    orvcore::ResetDroppedCounts();
    Env e;
    e.lctl.Set("devices", "scratch-ab12");
    ASSERT_FALSE(e.Init(kAll));
    if (mode == "nostatfs")
      e.lctl.Set("nostatfs", "1");
    else
      e.lctl.Mode(mode);
    e.clock.Advance(std::chrono::seconds(10));
    Reading r = readOnce(e.c);
    EXPECT_EQ(r.records, 24u) << mode;
    EXPECT_EQ(r.values["scratch-ab12/lustre_statfs"], "i:2") << mode;
    EXPECT_EQ(r.values["scratch-ab12/lustre_statfs_diff"], "i:0") << mode;
    EXPECT_EQ(r.values["scratch-ab12/lustre_read_bytes"], mode == "nostatfs" ? "i:122880" : "i:81920") << mode;
    EXPECT_EQ(r.values["scratch-ab12/lustre_read_bw"], mode == "nostatfs" ? "f:4096" : "f:0") << mode;
    EXPECT_TRUE(e.log.Errors().empty()) << mode;
    // lctl never prints a sign: such lines are refused and counted.
    if (mode == "negative")
      EXPECT_GE(orvcore::DroppedTotal(), 2u);
    else
      EXPECT_EQ(orvcore::DroppedTotal(), 0u) << mode;
  }
}

// A counter that went backwards (statistics cleared) gives integer 0 for
// its difference and rate, and the lower value is the new reference.
TEST(LustreCollector, CounterThatDroppedGivesIntegerZero) {
  Env e;
  e.lctl.Set("devices", "scratch-ab12");
  ASSERT_FALSE(e.Init(kAll));
  e.lctl.Set("scratch-ab12.count", "0");  // the next call prints step 1
  e.clock.Advance(std::chrono::seconds(10));
  Reading r = readOnce(e.c);
  // The reference from Init is 40960 and the new value 20480, which would be a change of -20480.
  // The rate is then the integer 0 ("i:0"), unlike the floating point 0 ("f:0") of a counter that
  // merely stood still.
  EXPECT_EQ(r.values["scratch-ab12/lustre_write_bytes"], "i:20480");
  EXPECT_EQ(r.values["scratch-ab12/lustre_write_bytes_diff"], "i:0");
  EXPECT_EQ(r.values["scratch-ab12/lustre_write_bw"], "i:0");
  e.clock.Advance(std::chrono::seconds(10));
  r = readOnce(e.c);
  // Step 2 against the lowered reference: 40960 - 20480 = 20480, and over 10 s that is 2048. Had
  // the old reference of 40960 been kept, the difference would be 0.
  EXPECT_EQ(r.values["scratch-ab12/lustre_write_bytes_diff"], "i:20480");
  EXPECT_EQ(r.values["scratch-ab12/lustre_write_bw"], "f:2048");
}

// An lctl that never ends is killed at the limit: nothing is sent for that
// reading, one error entry names the command and the limit however often it
// happens, and once lctl answers again the rate spans the whole gap.
TEST(LustreCollector, HungLctlIsKilledReportedOnceAndRecovers) {
  Env e;
  e.lctl.Set("devices", "scratch-ab12");
  ASSERT_FALSE(e.Init(kAllLimited));
  e.lctl.Mode("hang");
  // Two hung readings in a row are needed to show that the second one adds no entry. The fake
  // clock stands still during a Read, so the command limit cannot depend on it.
  for (int i = 0; i < 2; ++i) {
    e.clock.Advance(std::chrono::seconds(10));
    EXPECT_EQ(readOnce(e.c).records, 0u);
  }
  ASSERT_EQ(e.log.Errors().size(), 1u);
  EXPECT_NE(e.log.Errors()[0].find("command \"" + e.lctl.Bin() +
                                      "/lctl get_param llite.scratch-ab12.stats\" did not end within 1s: killed"),
            std::string::npos)
      << e.log.Errors()[0];
  e.lctl.Mode("ok");
  e.clock.Advance(std::chrono::seconds(10));
  Reading r = readOnce(e.c);
  // The killed calls did not move the counter, so it goes from 20 to 30. The time base stayed at
  // Init, 10 + 10 + 10 = 30 s earlier, hence 10 / 30 = 0.333 requests per second.
  EXPECT_EQ(r.values["scratch-ab12/lustre_read_requests_diff"], "i:10");
  EXPECT_EQ(r.values["scratch-ab12/lustre_read_requests_rate"], "f:0.3333333333333333");
  // Recovery is reported once as an info entry, and the number of errors stays at one.
  ASSERT_EQ(e.log.Infos().size(), 1u);
  EXPECT_NE(e.log.Infos()[0].find("ends in time again"), std::string::npos);
  EXPECT_EQ(e.log.Errors().size(), 1u);
}

// A device that did not answer at Init has no reference values: its first
// reading sends the absolute values only, not the whole counter as change.
TEST(LustreCollector, DeviceHungAtInitStartsWithoutDifferences) {
  Env e;
  // Only this device's own call hangs. The listing still names both devices, so the collector
  // keeps work-cd34 even though it has no value for it.
  e.lctl.Set("hang.work-cd34", "1");
  ASSERT_FALSE(e.Init(kAllLimited));
  EXPECT_EQ(e.log.CountError("llite.work-cd34.stats\" did not end within 1s"), 1u);
  e.lctl.Remove("hang.work-cd34");
  e.clock.Advance(std::chrono::seconds(10));
  Reading r = readOnce(e.c);
  // scratch-ab12 has its reference and sends all 24 metrics; work-cd34 sends just its 10 absolute
  // values.
  EXPECT_EQ(r.records, 24u + 10u);
  // Step 2, not 3: the listing printed step 1 and the call killed in Init did not count. This
  // reading becomes the reference, so the next one gives 30 - 20 = 10.
  EXPECT_EQ(r.values["work-cd34/lustre_read_requests"], "i:20");
  EXPECT_EQ(r.values.count("work-cd34/lustre_read_requests_diff"), 0u);
  EXPECT_EQ(r.values.count("work-cd34/lustre_read_bw"), 0u);
  e.clock.Advance(std::chrono::seconds(10));
  r = readOnce(e.c);
  EXPECT_EQ(r.records, 48u);
  EXPECT_EQ(r.values["work-cd34/lustre_read_requests_diff"], "i:10");
  EXPECT_EQ(r.values["work-cd34/lustre_read_bw"], "f:4096");
}

TEST(LustreCollector, HungLctlAtInitFindsNoDevice) {
  pfstest::FakeTool lctl("lustrestat/bin");
  lctl.Mode("hang");
  harness::LogCapture s;
  collectors::LustreCollector c;
  c.SetUserLookup(pfstest::Root);
  orvcore::Error err = c.Init(R"({"send_abs_values": true, "command_timeout": "200ms"})");
  EXPECT_EQ(err ? err.message() : "", "no Lustre devices found");
  EXPECT_EQ(s.CountError("llite.*.stats\" did not end within 200ms"), 1u);
}

// A remount gives the client a new instance name: the reading that finds
// the old one gone lists the devices again, says so once, sends nothing more
// for the old device and starts the new one without differences.
TEST(LustreCollector, RemountBetweenReadingsIsFollowed) {
  Env e;
  e.lctl.Set("devices", "scratch-ab12 work-cd34");
  ASSERT_FALSE(e.Init(kAll));
  e.clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(readOnce(e.c).records, 48u);
  e.lctl.Set("devices", "scratch-ff99 work-cd34");
  e.clock.Advance(std::chrono::seconds(10));
  Reading r = readOnce(e.c);
  EXPECT_EQ(r.values.count("scratch-ab12/lustre_read_requests"), 0u);
  EXPECT_EQ(r.values["scratch-ff99/lustre_read_requests"], "i:20");  // the listing printed it once
  EXPECT_EQ(r.values.count("scratch-ff99/lustre_read_requests_diff"), 0u);
  EXPECT_EQ(r.values["work-cd34/lustre_read_requests_diff"], "i:10");
  EXPECT_EQ(r.records, 24u + 10u);
  EXPECT_EQ(e.log.CountInfo("Lustre devices changed: scratch-ab12 work-cd34 -> scratch-ff99 work-cd34"), 1u);
  e.clock.Advance(std::chrono::seconds(10));
  r = readOnce(e.c);
  EXPECT_EQ(r.records, 48u);
  EXPECT_EQ(r.values["scratch-ff99/lustre_read_requests_diff"], "i:10");
  EXPECT_EQ(e.log.Infos().size(), 1u);
  // Steady state: one lctl run per device and reading, no listing.
  const size_t calls = e.lctl.Calls().size();
  e.clock.Advance(std::chrono::seconds(10));
  readOnce(e.c);
  EXPECT_EQ(e.lctl.Calls().size(), calls + 2);
  // All devices gone: a listing that finds none keeps the set (lctl may be
  // failing as a whole), and the values repeat as for a failing lctl.
  e.lctl.Set("devices", "");
  e.clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(readOnce(e.c).records, 48u);
  EXPECT_EQ(e.log.Infos().size(), 1u);
}

// lctl failing at start: its error and standard error beside "no Lustre
// devices found"; use_sudo under NoNewPrivs is named as the reason.
TEST(LustreCollector, FailingLctlAtStartAndSudoUnderNoNewPrivs) {
  {
    pfstest::FakeTool lctl("lustrestat/bin");
    lctl.Mode("fail");
    harness::LogCapture s;
    collectors::LustreCollector c;
    c.SetUserLookup(pfstest::Root);
    orvcore::Error err = c.Init(R"({"send_abs_values": true})");
    EXPECT_EQ(err ? err.message() : "", "no Lustre devices found");
    EXPECT_EQ(s.CountError("[no Lustre devices found;"), 1u) << (s.Errors().empty() ? "" : s.Errors()[0]);
    EXPECT_EQ(s.CountError("get_param llite.*.stats failed: exit status 2, stderr: \"error: get_param: param_path "
                           "'llite.*.stats': No such file or directory\""),
              1u)
        << (s.Errors().empty() ? "" : s.Errors()[0]);
  }
  testsupport::TempDir tools, root;
  testsupport::WriteTool(tools.path(), "sudo", "echo 'sudo: effective uid is not 0' >&2\nexit 1\n");
  const std::string fake = harness::Fixture("lustrestat/bin/lctl");
  for (const char* nnp : {"0", "1"}) {
    std::filesystem::create_directories(root.file("proc/self"));
    testsupport::WriteFile(root.file("proc/self/status"),
                           std::string("Name:\torvmetricd\nNoNewPrivs:\t") + nnp + "\nSeccomp:\t0\n");
    pfstest::FakeTool state("lustrestat/bin");
    testsupport::PathGuard g(tools.path(), true);
    harness::FixtureRoot fixture(root.path());
    harness::LogCapture s;
    collectors::LustreCollector c;
    c.SetUserLookup(pfstest::User);
    orvcore::Error err = c.Init(R"({"send_abs_values": true, "use_sudo": true, "lctl_command": ")" + fake + "\"}");
    EXPECT_EQ(err ? err.message() : "", "no Lustre devices found");
    EXPECT_EQ(s.CountError("use_sudo cannot work: the daemon runs with NoNewPrivs set"), nnp[0] == '1' ? 1u : 0u);
    EXPECT_EQ(s.CountError("stderr: \"sudo: effective uid is not 0\""), 1u);
  }
}

}  // namespace
