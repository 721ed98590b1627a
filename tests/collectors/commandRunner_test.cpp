#include "collectors/commandRunner.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collectors/customCmdMetric.h"
#include "collectors/ipmiMetric.h"
#include "collectors/nfsMetric.h"
#include "collectors/topprocsMetric.h"
#include "support/fakeCommand.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;

// A hanging command is reported once, later ones of the same command stay
// quiet, and its recovery is one info line; the commands of one reading
// share the limit, so one that finds it spent is not started.
TEST(CommandRunner, TimeOutsAreReportedOnceAndShareTheReadingsLimit) {
  harness::TempDir d;
  const std::string armed = d.file("armed");
  const std::string tool = testsupport::WriteTool(d.path(), "tool", "[ -e '" + armed + "' ] && exec sleep 600\necho ok\n");
  harness::LogCapture log;
  collectors::support::CommandRunner r;
  r.Setup("TestCollector", 1s);
  orvexec::Result res;

  r.BeginReading();
  EXPECT_FALSE(r.Run(tool, {"a"}, res));
  EXPECT_EQ(res.out, "ok\n");
  testsupport::WriteFile(armed, "");
  for (int i = 0; i < 2; ++i) {
    r.BeginReading();
    EXPECT_TRUE(r.Run(tool, {"a"}, res));
    EXPECT_TRUE(res.timedOut);
    EXPECT_TRUE(r.Run(tool, {"b"}, res));  // the reading's limit is spent
    EXPECT_TRUE(res.timedOut);
    EXPECT_FALSE(res.started);
  }
  EXPECT_EQ(log.Errors().size(), 2u);
  EXPECT_EQ(log.CountError("[TestCollector|"), 2u);
  EXPECT_EQ(log.CountError("command \"" + tool + " a\" did not end within 1s: killed, nothing sent for this reading"),
            1u);
  EXPECT_EQ(log.CountError("command \"" + tool +
                           " b\" not run: the time limit of 1s for one reading has passed; nothing sent for this "
                           "reading"),
            1u);
  std::remove(armed.c_str());
  r.BeginReading();
  EXPECT_FALSE(r.Run(tool, {"a"}, res));
  EXPECT_FALSE(r.Run(tool, {"b"}, res));
  EXPECT_EQ(log.CountInfo("command \"" + tool + " a\" ends in time again"), 1u);
  EXPECT_EQ(log.CountInfo("command \"" + tool + " b\" ends in time again"), 1u);
  EXPECT_EQ(log.Errors().size(), 2u);
}

// Every collector that runs a command: with the command hanging a reading
// sends nothing, the time out is one error entry with the command and the
// limit, and the collector reads normally once the command answers.
TEST(CommandRunner, EveryCommandOfTheNodeCollectorsHasTheLimit) {
  struct Case {
    std::string what;
    std::function<std::shared_ptr<collectors::MetricCollector>()> make;
    std::string tool;     // name of the fake on PATH
    std::string output;   // what it prints when it answers
    std::string config;   // {} with "%s" for the fake's path where needed
    std::string command;  // the command line in the message, after the fake's directory
  };
  const std::string nfs = testsupport::ReadFile(harness::Fixture("nfsstat/first.out"));
  const std::vector<Case> cases = {
      {"nfs3stat", [] { return std::make_shared<collectors::Nfs3Collector>(); }, "nfsstat", nfs, "{}",
       "/nfsstat -l --all"},
      {"nfs4stat", [] { return std::make_shared<collectors::Nfs4Collector>(); }, "nfsstat", nfs, "{}",
       "/nfsstat -l --all"},
      {"ipmistat ipmitool", [] { return std::make_shared<collectors::IpmiCollector>(); }, "ipmitool",
       "CPU Temp | 45.000 | degrees C | ok\n", "{}", "/ipmitool sensor"},
      {"ipmistat ipmi-sensors", [] { return std::make_shared<collectors::IpmiCollector>(); }, "ipmi-sensors",
       "ID,Name,Type,Reading,Units,Event\n1,CPU Temp,Temperature,45.00,C,'OK'\n",
       R"({"ipmitool_path": "/nonexistent/ipmitool"})", "/ipmi-sensors --comma-separated-output --sdr-cache-recreate"},
      {"topprocs", [] { return std::make_shared<collectors::TopProcsCollector>(); }, "ps", "COMMAND\nslurmd\nbash\n",
       R"({"num_procs": 2})", "ps -Ao comm --sort=-pcpu"},
      {"customcmd", [] { return std::make_shared<collectors::CustomCmdCollector>(); }, "sitecmd",
       "site_metric,type=node value=1 1700000000000000000\n", R"({"commands": ["sitecmd --node"]})",
       "sitecmd --node"},
  };
  for (const auto& k : cases) {
    harness::TempDir d;
    const std::string armed = d.file("armed");
    testsupport::WriteFile(d.file("out.txt"), k.output);
    testsupport::WriteTool(d.path(), k.tool,
                           "[ -e '" + armed + "' ] && exec sleep 600\ncat '" + d.file("out.txt") + "'\n");
    testsupport::PathGuard path(d.path());
    harness::LogCapture log;
    auto c = k.make();
    std::string cfg = k.config;
    cfg.insert(cfg.size() - 1, std::string(cfg.size() > 2 ? ", " : "") + R"("command_timeout": "1s")");
    ASSERT_FALSE(c->Init(cfg)) << k.what;
    auto q = harness::Queue();
    c->Read(orvcore::Duration(0), q);
    EXPECT_FALSE(harness::Drain(q).empty()) << k.what;

    testsupport::WriteFile(armed, "");
    c->Read(orvcore::Duration(0), q);
    EXPECT_TRUE(harness::Drain(q).empty()) << k.what;
    // Commands given by name (ps, site commands) are named as configured.
    const std::string cmd = k.command[0] == '/' ? d.path() + k.command : k.command;
    EXPECT_EQ(log.Errors().size(), 1u) << k.what;
    EXPECT_EQ(log.CountError("command \"" + cmd + "\" did not end within 1s: killed"), 1u)
        << k.what << ": " << (log.Errors().empty() ? "" : log.Errors()[0]);

    std::remove(armed.c_str());
    c->Read(orvcore::Duration(0), q);
    EXPECT_FALSE(harness::Drain(q).empty()) << k.what;
    EXPECT_EQ(log.CountInfo("ends in time again"), 1u) << k.what;
    c->Close();
  }
}

}  // namespace
