// The IPMI receiver against a real controller: OpenIPMI's ipmi_sim on
// loopback, read by the real ipmi-sensors.

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "pkg/orvMetric/metricChan.h"
#include "receivers/ipmiReceiver.h"
#include "support/fakeCommand.h"
#include "support/ipmiSim.h"
#include "support/harness.h"
#include "support/testProcess.h"
#include "support/configEntry.h"

namespace {

using testsupport::IpmiSim;
using testsupport::WaitFor;

// Command lines of every process now running, as the process list shows them.
std::vector<std::string> processCommandLines() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string c;
    try {
      c = testsupport::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    } catch (...) {
      continue;
    }
    std::replace(c.begin(), c.end(), '\0', ' ');
    if (!c.empty()) out.push_back(c);
  }
  ::closedir(d);
  return out;
}

class IpmiReceiverPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IpmiSim::Available()) GTEST_SKIP() << "ipmi_sim or ipmi-sensors not installed";
    ASSERT_TRUE(sim_.Start()) << sim_.log();
  }

  // The controller is addressed as 127.0.0.1:<port>; host names hold no
  // dots, so the host list names the port and the pattern adds the address.
  std::unique_ptr<receivers::IPMIReceiver> make(const std::string& hostList, const std::string& extraOptions = "") {
    auto [r, err] = receivers::IPMIReceiver::New(
        "sim", support::Entry(R"({"type":"ipmi","interval":"1h","username":"admin","password":")" + sim_.password() +
                   R"(","endpoint":"ipmi-sensors://127.0.0.1:%h","client_config":[{"host_list":")" + hostList +
                   R"(","cli_options":["-W","opensesspriv","--session-timeout=1500","--retransmission-timeout=300")" +
                   extraOptions + "]}]}"));
    EXPECT_FALSE(err) << err.message();
    auto p = std::unique_ptr<receivers::IPMIReceiver>(static_cast<receivers::IPMIReceiver*>(r.release()));
    if (p) p->SetSink(q_);
    return p;
  }

  std::map<std::string, orvmetric::OrvMetricPtr> byName(size_t n) {
    std::map<std::string, orvmetric::OrvMetricPtr> out;
    orvmetric::OrvMetricPtr m;
    while (out.size() < n && WaitFor([&] { return q_->TryRecv(m) == 1; }, std::chrono::seconds(5),
                                     std::chrono::milliseconds(5)))
      out[m->Name() + "/" + *m->FindTag("name")] = m;
    return out;
  }

  IpmiSim sim_;
  orvmetric::MetricChan q_ = orvmetric::MakeMetricChan(100);
};

TEST_F(IpmiReceiverPeerTest, SensorsAreReadWithTheirValuesAndUnits) {
  harness::LogCapture log(true);
  auto r = make(std::to_string(sim_.port()));
  ASSERT_TRUE(r);
  (void)r->Start();
  auto recs = byName(4);
  r->Close();
  struct Want {
    std::string key, unit;
    double value;
  };
  const std::vector<Want> want = {{"temperature/cpu", "degC", 45},
                                  {"fan_speed/fan1", "RPM", 3000},
                                  {"voltage/12v", "Volts", 12.1},
                                  {"power/ps1", "Watts", 320}};
  ASSERT_EQ(recs.size(), want.size());
  for (const Want& w : want) {
    ASSERT_TRUE(recs.count(w.key)) << w.key;
    const auto& m = recs[w.key];
    EXPECT_EQ(*m->FindMeta("unit"), w.unit) << w.key;
    EXPECT_EQ(*m->FindMeta("source"), "IPMIReceiver(sim)");
    EXPECT_EQ(*m->FindTag("hostname"), std::to_string(sim_.port()));
    EXPECT_NEAR(std::get<double>(*m->FindField("value")), w.value, 1e-9) << w.key;
  }
  // The sensor without a reading gives nothing, and nothing went wrong.
  orvmetric::OrvMetricPtr extra;
  EXPECT_EQ(q_->TryRecv(extra), 0);
  EXPECT_TRUE(log.Entries().error.empty()) << log.Entries().error.front();
}

TEST_F(IpmiReceiverPeerTest, AnUnreachableControllerIsLoggedAndThePasswordStaysOffTheProcessList) {
  // ipmi-sensors blanks its own password argument once it has parsed it, so
  // a wrapper that holds the arguments for a moment before it runs the tool
  // shows in the process list whatever the receiver put on the command line.
  testsupport::TempDir bin;
  testsupport::WriteTool(bin.path(), "ipmi-sensors", "sleep 0.3\nexec /usr/sbin/ipmi-sensors \"$@\"\n");
  testsupport::PathGuard path(bin.path());
  harness::LogCapture log(true);
  // Port 1 on loopback: nothing answers, so the run lasts the session timeout.
  auto r = make("1," + std::to_string(sim_.port()));
  ASSERT_TRUE(r);
  (void)r->Start();
  bool sawRun = false;
  std::vector<std::string> leaks;
  WaitFor(
      [&] {
        for (const auto& c : processCommandLines()) {
          // Only the tool's own runs: other tests' peers running meanwhile
          // may carry a password of their own on their command lines.
          if (c.find("ipmi-sensors") != std::string::npos && c.find(sim_.password()) != std::string::npos)
            leaks.push_back(c);
          if (c.find("ipmi-sensors --always-prefix") != std::string::npos) sawRun = true;
        }
        return log.CountError("command stderr") > 0;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5));
  r->Close();
  EXPECT_TRUE(sawRun) << "no ipmi-sensors run was seen in the process list";
  EXPECT_TRUE(leaks.empty()) << leaks.front();

  // The controller that answered still delivered its records.
  EXPECT_EQ(byName(4).size(), 4u);
  auto errs = log.ErrorsWith("doReadMetric(): Failed to wait for the end of command");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("exit status 1"), std::string::npos) << errs[0];
  EXPECT_NE(errs[0].find("command stderr: \"127.0.0.1:1: "), std::string::npos) << errs[0];
  EXPECT_NE(errs[0].find("ipmi-sensors: connection timeout"), std::string::npos) << errs[0];
  for (const auto& e : log.Entries().error) EXPECT_EQ(e.find(sim_.password()), std::string::npos) << e;
}

}  // namespace
