// The Redfish receiver against a loopback Redfish service of our own
// (tests/support/redfish_service.py): every resource it reads, a refused
// login, a missing resource, broken JSON, a slow service and Close during a
// poll.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "pkg/orvMetric/metricChan.h"
#include "receivers/redfishReceiver.h"
#include "support/harness.h"
#include "support/redfishService.h"
#include "support/testProcess.h"
#include "support/configEntry.h"

namespace {

using testsupport::RedfishService;
using testsupport::WaitFor;

// Paths are built from this prefix both for faults set on the service and for request counts
// looked up there, so it has to match the path the receiver asks for byte for byte.
const std::string kProcs = "/redfish/v1/Systems/437XR1138R2/Processors";

// Each test calls start() first, because make() and port() read svc_ and names_, which are empty
// until then. Records then collect in q_ and are read through records(), while requests and
// sessions are checked through the service's own counters.
class RedfishReceiverPeerTest : public ::testing::Test {
 protected:
  void start(int hosts, bool tls = false) {
    if (!RedfishService::Available()) GTEST_SKIP() << "python3 not installed";
    svc_ = std::make_unique<RedfishService>(hosts, tls);
    ASSERT_TRUE(svc_->Start());
    // Hosts are read in the byte order of their names, here the ports.
    for (int p : svc_->ports()) names_.push_back(std::to_string(p));
    // The sort compares strings, not numbers: ports 9999 and 10001 end up as "10001", "9999".
    // Index i in the tests therefore means the i-th host in reading order, which may differ from
    // the order of svc_->ports().
    std::sort(names_.begin(), names_.end());
  }
  // Takes an index into the sorted names, so port(i) and names_[i] name the same host.
  int port(size_t i) const { return std::stoi(names_[i]); }

  // Configures all started hosts with an interval of one hour, so a test sees one poll and its
  // counts stay fixed. The text in extra is pasted in after the client_config array and must start
  // with a comma, as in ,"fanout":1.
  std::unique_ptr<receivers::RedfishReceiver> make(const std::string& extra = "") {
    std::string hosts;
    // Joins the names without a leading comma, for example "10001,9999".
    for (const auto& n : names_) hosts += (hosts.empty() ? "" : ",") + n;
    auto [r, err] = receivers::RedfishReceiver::New(
        "bmc", support::Entry(R"({"type":"redfish","interval":"1h","http_timeout":"5s","username":"admin","password":")" +
                   svc_->password() + R"(","endpoint":")" + svc_->scheme() +
                   R"(://127.0.0.1:%h","client_config":[{"host_list":")" + hosts + "\"}]" + extra + "}"));
    EXPECT_FALSE(err) << err.message();
    // Ownership moves from the pointer New returned to one of the concrete type. A failed New
    // leaves p null, which is why the sink is set conditionally and callers check the result.
    auto p = std::unique_ptr<receivers::RedfishReceiver>(static_cast<receivers::RedfishReceiver*>(r.release()));
    if (p) p->SetSink(q_);
    return p;
  }

  // Drains what is queued now and returns without waiting. Records taken here are gone from the
  // queue, so a test that calls this repeatedly has to add up the results itself.
  std::vector<orvmetric::OrvMetricPtr> records() {
    std::vector<orvmetric::OrvMetricPtr> out;
    orvmetric::OrvMetricPtr m;
    while (q_->TryRecv(m) == 1) out.push_back(m);
    return out;
  }
  // Keeps the order of arrival within one host. The tag is dereferenced unchecked, so every record
  // passed in must carry a hostname.
  static std::vector<orvmetric::OrvMetricPtr> of(const std::vector<orvmetric::OrvMetricPtr>& rs,
                                                 const std::string& host) {
    std::vector<orvmetric::OrvMetricPtr> out;
    for (const auto& m : rs)
      if (*m->FindTag("hostname") == host) out.push_back(m);
    return out;
  }
  // Looks through error, info and debug entries alike, since a password in any of them would be a
  // leak.
  void expectNoPasswordLogged(harness::LogCapture& log) {
    const auto& e = log.Entries();
    for (const auto* v : {&e.error, &e.info, &e.debug})
      for (const auto& l : *v) EXPECT_EQ(l.find(svc_->password()), std::string::npos) << l;
  }

  std::unique_ptr<RedfishService> svc_;
  std::vector<std::string> names_;
  // Nobody empties the queue while a poll runs in most tests, so it must hold everything they
  // produce: at 10 records per host and poll, 1000 is room for 100 reads.
  orvmetric::MetricChan q_ = orvmetric::MakeMetricChan(1000);
};

// One record as text: name, the tags but hostname, the meta, the value.
std::string describe(const orvmetric::OrvMetricPtr& m) {
  std::string s = m->Name();
  // The hostname is a port that changes from run to run, so it is left out here to let the text be
  // compared with fixed strings.
  for (const auto& [k, v] : m->Tags())
    if (k != "hostname") s += "," + k + "=" + v;
  // The source holds the receiver's name and is checked separately by the test that needs it.
  for (const auto& [k, v] : m->Meta())
    if (k != "source") s += ";" + k + "=" + v;
  // std::get throws if the value is not a double, so an integer field would fail the test even if
  // it printed the same. Whole values print without a fraction: 319, not 319.0.
  s += fmt::format(" {}", std::get<double>(*m->FindField("value")));
  return s;
}

// Runs at least two complete polls, compares the first ten records as text, then uses the
// service's request counts to show that each later poll repeats every request except the one
// answered with 404.
TEST_F(RedfishReceiverPeerTest, EveryResourceIsReadSessionsEndAndA404IsNotAskedAgain) {
  start(1);
  harness::LogCapture log(true);
  // A short interval: the second poll must not ask for the 404 again.
  auto [r2, err] = receivers::RedfishReceiver::New(
      "bmc", support::Entry(R"({"type":"redfish","interval":"200ms","username":"admin","password":")" + svc_->password() +
                 R"(","endpoint":"http://127.0.0.1:%h","client_config":[{"host_list":")" + names_[0] + "\"}]}"));
  ASSERT_TRUE(r2) << err.message();
  r2->SetSink(q_);
  (void)r2->Start();
  // A session is deleted at the end of a host's read, so two deletions mean two finished polls.
  ASSERT_TRUE(WaitFor([&] { return svc_->Stats(port(0))["sessions_deleted"].get<int>() >= 2; },
                      std::chrono::seconds(10)));
  // Closing before the checks stops further polls, so records and request counts no longer change
  // while they are compared.
  r2->Close();

  const std::string chassis =
      ",chassis_name=Computer System Chassis,chassis_typ=RackMount";
  // The order matters: entries stand as the records arrive, first the chassis temperatures, then
  // the fan, the power control and the processors. These three fill indexes 0 to 2.
  std::vector<std::string> want = {
      "temperature" + chassis +
          ",temperature_id=CPU1Temp,temperature_member_id=0,temperature_name=CPU1 "
          "Temp,temperature_physical_context=CPU,type=node;group=Temperature;unit=degC 41.5",
      "temperature" + chassis +
          ",temperature_member_id=2,temperature_name=Inlet Temp,temperature_physical_context=Intake,type=node;"
          "group=Temperature;unit=degC 22.1",
      "fan_speed" + chassis +
          ",fan_id=Fan1,fan_member_id=0,fan_name=BaseBoard System Fan,fan_physical_context=Backplane,type=node;"
          "group=FanSpeed;unit=RPM 2100",
  };
  const std::string pc = chassis +
                         ",power_control_id=0,power_control_member_id=0,power_control_name=System Power "
                         "Control,power_control_physical_context=Chassis,type=node;group=Energy;interval_in_minutes=0.5;"
                         "unit=watts ";
  // These take indexes 3 to 6 and are listed alphabetically (average, consumed, max, min), because
  // that range of the received records is sorted before the comparison.
  for (const auto& v : {"average_consumed_watts" + pc + "319", "consumed_watts" + pc + "344",
                        "max_consumed_watts" + pc + "489", "min_consumed_watts" + pc + "162"})
    want.push_back(v);
  // CPU1 yields power and then temperature, CPU2 only a temperature. With the three chassis
  // records and four power values that makes ten per poll.
  want.push_back(
      "consumed_power,processor_id=CPU1,processor_name=Processor,processor_typ=CPU,type=socket;group=Energy;"
      "unit=watts 95.5");
  want.push_back(
      "temperature,processor_id=CPU1,processor_name=Processor,processor_typ=CPU,type=socket;group=Temperature;"
      "unit=degC 44");
  want.push_back(
      "temperature,processor_id=CPU2,processor_name=Processor,processor_typ=CPU,type=socket;group=Temperature;"
      "unit=degC 43");

  auto recs = records();
  // Two polls of ten records give at least 20. This also guards the indexing of recs below.
  ASSERT_GE(recs.size(), 2 * want.size());
  std::vector<std::string> first;
  for (size_t i = 0; i < want.size(); ++i) {
    first.push_back(describe(recs[i]));
    EXPECT_EQ(*recs[i]->FindTag("hostname"), names_[0]);
    EXPECT_EQ(*recs[i]->FindMeta("source"), "RedfishReceiver(bmc)");
  }
  // Within the power control the four values come in no fixed order.
  std::sort(first.begin() + 3, first.begin() + 7);
  EXPECT_EQ(first, want);

  // The service root is fetched once per poll, so its count serves as the number of polls for the
  // comparisons that follow.
  const int polls = svc_->Requests(port(0), "GET /redfish/v1/");
  EXPECT_GE(polls, 2);
  for (const std::string& p : std::vector<std::string>{"/redfish/v1/Chassis", "/redfish/v1/Chassis/1U", "/redfish/v1/Chassis/1U/Thermal",
                              "/redfish/v1/Chassis/1U/Power", "/redfish/v1/Systems",
                              "/redfish/v1/Systems/437XR1138R2", kProcs, kProcs + "/CPU1", kProcs + "/CPU2",
                              kProcs + "/FPGA1", kProcs + "/CPU1/ProcessorMetrics",
                              kProcs + "/CPU2/ProcessorMetrics"})
    EXPECT_EQ(svc_->Requests(port(0), "GET " + p), polls) << p;
  // One request in total, however many polls ran: the 404 from the first is remembered by the
  // receiver.
  EXPECT_EQ(svc_->Requests(port(0), "GET " + kProcs + "/FPGA1/ProcessorMetrics"), 1);
  auto st = svc_->Stats(port(0));
  // One login per poll, and none of those sessions is left open after Close.
  EXPECT_EQ(st["sessions_created"], polls);
  EXPECT_EQ(st["sessions_open"], 0);
  EXPECT_TRUE(log.Entries().error.empty()) << log.Entries().error.front();
}

// Controllers that hand out the session's address as an absolute URL naming
// themselves differently from the endpoint (by IP for a name, with the
// port, in upper case): every session created is deleted, none piles up.
TEST_F(RedfishReceiverPeerTest, AbsoluteSessionAddressesNamingTheSameHostAreLoggedOutOf) {
  start(1);
  struct Case {
    std::string endpointHost, location;
  } cases[] = {
      {"localhost", "http://127.0.0.1:{port}{path}"},
      {"127.0.0.1", "http://127.0.0.1:{port}{path}"},
      {"localhost", "HTTP://LocalHost:{port}{path}"},
      {"127.0.0.1", "Http://127.0.0.1:{port}{path}"},
  };
  // All cases run against the same service, whose counters keep growing from one case to the next.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.endpointHost + " " + k.location);
    ASSERT_TRUE(svc_->Control(port(0), {{"session_location", k.location}}));
    // The baseline for this case: if earlier cases left 5 deletions, the wait below ends at 7,
    // after two logouts of this receiver.
    const int before = svc_->Stats(port(0))["sessions_deleted"].get<int>();
    harness::LogCapture log;
    auto [r, err] = receivers::RedfishReceiver::New(
        "bmc", support::Entry(R"({"type":"redfish","interval":"200ms","username":"admin","password":")" + svc_->password() +
                   R"(","endpoint":"http://)" + k.endpointHost + R"(:%h","client_config":[{"host_list":")" +
                   names_[0] + "\"}]}"));
    ASSERT_TRUE(r) << err.message();
    r->SetSink(q_);
    (void)r->Start();
    // A failed wait is only recorded, so Close still runs and the session counts below are still
    // reported.
    EXPECT_TRUE(WaitFor([&] { return svc_->Stats(port(0))["sessions_deleted"].get<int>() >= before + 2; },
                        std::chrono::seconds(10)));
    r->Close();
    auto st = svc_->Stats(port(0));
    EXPECT_EQ(st["sessions_open"], 0);
    // The totals cover the earlier cases too, so they match only if every session so far was
    // logged out of.
    EXPECT_EQ(st["sessions_created"], st["sessions_deleted"]);
    EXPECT_EQ(log.CountError("outside the service"), 0u);
    EXPECT_EQ(log.CountError("Failed to log out"), 0u);
  }
  // Another port is another service: the session is not sent there.
  ASSERT_TRUE(svc_->Control(port(0), {{"session_location", "http://127.0.0.1:1{path}"}}));
  harness::LogCapture log;
  auto r = make();
  (void)r->Start();
  EXPECT_TRUE(WaitFor([&] { return log.CountError("resource address outside the service") > 0; },
                      std::chrono::seconds(10)));
  r->Close();
}

// Processor addresses ending in "/" still find their metrics, and a chassis
// without Thermal says so once in a debug entry.
TEST_F(RedfishReceiverPeerTest, TrailingSlashesAndAbsentChassisResources) {
  start(1);
  // Both changes are active in the same polls: one alters the processor addresses, the other
  // removes the chassis' link to Thermal.
  ASSERT_TRUE(svc_->Control(port(0), {{"trailing_slash_ids", true}, {"drop_links", {"Thermal"}}}));
  harness::LogCapture log(true);
  auto [r, err] = receivers::RedfishReceiver::New(
      "bmc", support::Entry(R"({"type":"redfish","interval":"200ms","username":"admin","password":")" + svc_->password() +
                 R"(","endpoint":"http://127.0.0.1:%h","client_config":[{"host_list":")" + names_[0] + "\"}]}"));
  ASSERT_TRUE(r) << err.message();
  r->SetSink(q_);
  (void)r->Start();
  // Two polls are needed to show that the debug entry checked below is written once and not once
  // per poll.
  ASSERT_TRUE(WaitFor([&] { return svc_->Stats(port(0))["sessions_deleted"].get<int>() >= 2; },
                      std::chrono::seconds(10)));
  r->Close();
  auto recs = records();
  bool cpu1Power = false, chassisTemperature = false;
  for (const auto& m : recs) {
    const std::string d = describe(m);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    cpu1Power = cpu1Power || d.rfind("consumed_power,processor_id=CPU1,", 0) == 0;
    // Processors also report records named temperature, so the chassis_name tag is needed to tell
    // the chassis' own apart.
    chassisTemperature = chassisTemperature || (d.find("chassis_name=") != std::string::npos && m->Name() == "temperature");
  }
  EXPECT_TRUE(cpu1Power);
  EXPECT_FALSE(chassisTemperature);
  // Appending "/ProcessorMetrics" to an address that ends in "/" would produce this double slash.
  EXPECT_EQ(svc_->Requests(port(0), "GET " + kProcs + "/CPU1//ProcessorMetrics"), 0);
  EXPECT_GE(svc_->Requests(port(0), "GET " + kProcs + "/CPU1/ProcessorMetrics"), 2);
  EXPECT_EQ(log.CountDebug("chassis /redfish/v1/Chassis/1U of " + names_[0] + " has no Thermal resource"), 1u);
  // Only Thermal was dropped, so the Power link must still be found.
  EXPECT_EQ(log.CountDebug("has no Power resource"), 0u);
  EXPECT_TRUE(log.Entries().error.empty()) << log.Entries().error.front();
}

TEST_F(RedfishReceiverPeerTest, ARefusedLoginIsLoggedWithoutThePassword) {
  start(1);
  ASSERT_TRUE(svc_->Control(port(0), {{"login_status", 401}}));
  harness::LogCapture log(true);
  auto r = make();
  ASSERT_TRUE(r);
  (void)r->Start();
  ASSERT_TRUE(WaitFor([&] { return log.CountError("readMetrics:") > 0; }, std::chrono::seconds(10)));
  r->Close();
  // The message names the settings in use and the failing request, with the user name but not the
  // password.
  auto errs = log.ErrorsWith("readMetrics: Failed to connect to redfish service: username='admin' endpoint='http://127.0.0.1:" +
                         names_[0] + "' basic_auth=false http_timeout=5s http_insecure=false: POST http://127.0.0.1:" +
                         names_[0] + "/redfish/v1/SessionService/Sessions: 401 Unauthorized");
  EXPECT_EQ(errs.size(), 1u) << (log.Entries().error.empty() ? "" : log.Entries().error.front());
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(svc_->Stats(port(0))["sessions_created"], 0);
  expectNoPasswordLogged(log);
}

// Each host gets a different fault at a different point of its read, so the number of records
// shows where each read stopped.
TEST_F(RedfishReceiverPeerTest, BrokenJsonAndAMissingResourceEndOnlyThatHostsRead) {
  start(2);
  ASSERT_TRUE(svc_->Control(port(0), {{"broken", {kProcs + "/CPU1/ProcessorMetrics"}}}));
  ASSERT_TRUE(svc_->Control(port(1), {{"missing", {"/redfish/v1/Chassis/1U/Thermal"}}}));
  harness::LogCapture log(true);
  auto r = make();
  ASSERT_TRUE(r);
  (void)r->Start();
  // One error per host is expected, and with the one-hour interval no second poll can add more.
  ASSERT_TRUE(WaitFor([&] { return log.Entries().error.size() >= 2; }, std::chrono::seconds(10)));
  r->Close();
  auto recs = records();
  // Host 0: thermal and power came before the broken processor metrics.
  EXPECT_EQ(of(recs, names_[0]).size(), 7u);
  // The error quotes the body as received, cut off in the middle, so the faulty reply can be
  // recognised from the log.
  EXPECT_EQ(log.CountError("unable to unmarshal JSON='{\"Temperatures\": [ {\"Name\": \"CPU1 Temp\", ' for processor "
                           "metrics: "),
            1u);
  // Host 1: nothing after the missing thermal resource.
  EXPECT_EQ(of(recs, names_[1]).size(), 0u);
  EXPECT_EQ(log.CountError("readMetrics: Failed to get thermal resource of chassis \"/redfish/v1/Chassis/1U\": GET "
                           "http://127.0.0.1:" + names_[1] + "/redfish/v1/Chassis/1U/Thermal: 404 Not Found"),
            1u);
  // A read that ends early still logs out: one session was created on each host and none is open.
  for (size_t i = 0; i < 2; ++i) {
    auto st = svc_->Stats(port(i));
    EXPECT_EQ(st["sessions_created"], 1) << i;
    EXPECT_EQ(st["sessions_open"], 0) << i;
  }
}

TEST_F(RedfishReceiverPeerTest, ASlowHostDoesNotHoldUpTheOthersAndADeadOneTimesOut) {
  start(4);
  // Host 0 answers every request late, host 3 later than the time limit.
  ASSERT_TRUE(svc_->Control(port(0), {{"delay_ms", 100}}));
  ASSERT_TRUE(svc_->Control(port(3), {{"delay_ms", 3000}}));
  harness::LogCapture log(true);
  // A fanout of 4 gives each of the four hosts its own worker. The 1s limit lies between the two
  // delays: host 0's 100 ms per request passes, host 3's 3000 ms does not.
  auto [rr, err] = receivers::RedfishReceiver::New(
      "bmc", support::Entry(R"({"type":"redfish","interval":"1h","http_timeout":"1s","fanout":4,"username":"admin","password":")" +
                 svc_->password() + R"(","endpoint":"http://127.0.0.1:%h","client_config":[{"host_list":")" +
                 names_[0] + "," + names_[1] + "," + names_[2] + "," + names_[3] + "\"}]}"));
  ASSERT_TRUE(rr) << err.message();
  rr->SetSink(q_);
  (void)rr->Start();
  std::vector<orvmetric::OrvMetricPtr> recs;
  // Each call moves the queued records into recs before counting, because records() empties the
  // queue. Ten records mean a host has been read completely.
  auto fastDone = [&] {
    for (auto& m : records()) recs.push_back(m);
    return of(recs, names_[1]).size() == 10 && of(recs, names_[2]).size() == 10;
  };
  ASSERT_TRUE(WaitFor(fastDone, std::chrono::seconds(10)));
  // The fast hosts are through while the slow one is still in its session.
  EXPECT_EQ(svc_->Stats(port(0))["sessions_deleted"], 0);
  // Waits for host 3 to run into its time limit before closing, so that its error is certain to be
  // in the log.
  ASSERT_TRUE(WaitFor([&] { return log.CountError("readMetrics:") > 0; }, std::chrono::seconds(10)));
  rr->Close();
  // Collects what arrived between the last fastDone call and the end of Close.
  for (auto& m : records()) recs.push_back(m);
  // Close waits for the read under way: the slow host's records are all there.
  EXPECT_EQ(of(recs, names_[0]).size(), 10u);
  EXPECT_EQ(svc_->Stats(port(0))["sessions_open"], 0);
  // Host 3 fails while connecting, before any resource is read, so it has no records at all.
  EXPECT_EQ(of(recs, names_[3]).size(), 0u);
  EXPECT_EQ(log.CountError("readMetrics: Failed to connect to redfish service: username='admin' "
                           "endpoint='http://127.0.0.1:" + names_[3] + "' basic_auth=false http_timeout=1s"),
            1u);
  EXPECT_EQ(log.CountError("timed out"), 1u);
}

// With a single worker the hosts are read one after another, so closing during host 0 leaves hosts
// 1 and 2 still waiting.
TEST_F(RedfishReceiverPeerTest, CloseDuringAPollSkipsTheHostsNotYetHandedOut) {
  start(3);
  // The delay on every request keeps host 0's read going long enough for Close to arrive in the
  // middle of it.
  ASSERT_TRUE(svc_->Control(port(0), {{"delay_ms", 50}}));
  auto r = make(R"(,"fanout":1)");
  ASSERT_TRUE(r);
  (void)r->Start();
  // A created session shows that the read of host 0 is under way; the rest of its resources are
  // still to come.
  ASSERT_TRUE(WaitFor([&] { return svc_->Stats(port(0))["sessions_created"].get<int>() == 1; },
                      std::chrono::seconds(10)));
  r->Close();
  // The read that had begun is finished, not cut short: all ten records are there and the session
  // is closed.
  EXPECT_EQ(of(records(), names_[0]).size(), 10u);
  EXPECT_EQ(svc_->Stats(port(0))["sessions_open"], 0);
  // An empty request list means these hosts were not contacted at all, not even for the service
  // root.
  for (size_t i = 1; i < 3; ++i) EXPECT_TRUE(svc_->Stats(port(i))["requests"].empty()) << i;
}

TEST_F(RedfishReceiverPeerTest, TlsCertificatesAreCheckedUnlessHttpInsecure) {
  start(1, true);
  {
    // The block ends the first receiver and its log capture before the second run, so the
    // certificate error cannot show up in the later check for an empty log.
    harness::LogCapture log(true);
    auto r = make();
    ASSERT_TRUE(r);
    (void)r->Start();
    ASSERT_TRUE(WaitFor([&] { return log.CountError("readMetrics:") > 0; }, std::chrono::seconds(10)));
    r->Close();
    // The failure comes at the GET of the service root, ahead of the login, so no credentials have
    // been sent to a host whose certificate was refused.
    EXPECT_EQ(log.CountError("readMetrics: Failed to connect to redfish service: username='admin' "
                             "endpoint='https://127.0.0.1:" + names_[0] + "' basic_auth=false http_timeout=5s "
                             "http_insecure=false: GET https://127.0.0.1:" + names_[0] + "/redfish/v1/: SSL certificate"),
              1u)
        << (log.Errors().empty() ? "" : log.Errors().front());
    EXPECT_TRUE(records().empty());
  }
  harness::LogCapture log(true);
  auto r = make(R"(,"http_insecure":true)");
  ASSERT_TRUE(r);
  (void)r->Start();
  // The one-hour interval allows a single poll, so exactly one deleted session marks its end.
  ASSERT_TRUE(WaitFor([&] { return svc_->Stats(port(0))["sessions_deleted"].get<int>() == 1; },
                      std::chrono::seconds(10)));
  r->Close();
  // The same ten records per host as over plain HTTP.
  EXPECT_EQ(records().size(), 10u);
  EXPECT_TRUE(log.Errors().empty()) << log.Errors().front();
}

}  // namespace
