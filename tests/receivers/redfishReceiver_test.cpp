// The Redfish receiver's configuration: every refusal with its message, the
// defaults a client config takes, the fan-out, and the TLS warning.

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include <string>
#include <vector>

#include "receivers/redfishReceiver.h"
#include "support/harness.h"

namespace {

using receivers::RedfishReceiver;

std::unique_ptr<RedfishReceiver> make(const std::string& raw, orvcore::Error* errOut = nullptr) {
  auto [r, err] = RedfishReceiver::New("bmc", raw);
  if (errOut) *errOut = err;
  return std::unique_ptr<RedfishReceiver>(static_cast<RedfishReceiver*>(r.release()));
}

TEST(RedfishReceiverConfigTest, ErrorsAreLoggedAndRefused) {
  const std::string base = R"("type":"redfish","username":"u","password":"p","endpoint":"https://%h-bmc")";
  struct Case {
    std::string raw, error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"redfish","http_proxy":"x"})", R"(json: unknown field "http_proxy")"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","fanout":2}]})", R"(json: unknown field "fanout")"},
      {"{" + base + R"(,"http_insecure":"yes"})", R"(json: cannot unmarshal string into field "http_insecure" of type bool)"},
      {"{" + base + R"(,"interval":"soon"})", R"(Failed to parse duration string interval='soon': time: invalid duration "soon")"},
      {"{" + base + R"(,"http_timeout":"10"})", R"(Failed to parse duration string http_timeout='10': time: invalid duration "10")"},
      {"{" + base + R"(,"http_timeout":"0s"})", "http_timeout must be greater than zero: 0s"},
      {R"({"type":"redfish","username":"u","password":"p","client_config":[{"host_list":"n1"}]})",
       "client config number 0 requires endpoint"},
      {R"({"type":"redfish","password":"p","endpoint":"https://%h","client_config":[{"host_list":"n1"}]})",
       "client config number 0 requires username"},
      {R"({"type":"redfish","username":"u","endpoint":"https://%h","client_config":[{"host_list":"n1"}]})",
       "client config number 0 requires password"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1"},{"host_list":"n[1,]"}]})",
       "client config number 1 failed to parse host list n[1,]: not at hostlist range: [1,]"},
      {"{" + base + R"(,"client_config":[{"host_list":"n[1-3]"},{"host_list":"n3,n4"}]})",
       "Found duplicate client config for host n3"},
      {"{" + base + R"(,"fanout":0,"client_config":[{"host_list":"n1"}]})", "fanout must be greater than zero: 0"},
      {"{" + base + "}", "at least one client config is required"},
      // A password in the address passed every check and went into every
      // entry that shows the endpoint.
      {R"({"type":"redfish","username":"u","password":"p","endpoint":"http://u:PW@%h","client_config":[{"host_list":"n1"}]})",
       "client config number 0 has an endpoint with credentials in it; give them as username and password"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","endpoint":"https://x@%h/redfish"}]})",
       "client config number 0 has an endpoint with credentials in it; give them as username and password"},
      {"{" + base + R"(,"client_config":[{"host_list":"n1","endpoint":")" + std::string(5000, 'x') + R"(%h"}]})",
       "client config number 0 has invalid endpoint: address too long for host n1: more than 4096 bytes"},
  };
  for (const Case& c : cases) {
    harness::LogCapture log(true);
    orvcore::Error err;
    EXPECT_FALSE(make(c.raw, &err)) << c.raw;
    EXPECT_EQ(err.message(), c.error) << c.raw;
    auto errors = log.ErrorsWith(c.error);
    ASSERT_EQ(errors.size(), 1u) << c.raw;
    EXPECT_NE(errors[0].find("RedfishReceiver(bmc)"), std::string::npos) << errors[0];
    if (c.error.rfind("json:", 0) == 0) {
      EXPECT_NE(errors[0].find("Error reading config: json:"), std::string::npos);
    }
  }
}

TEST(RedfishReceiverConfigTest, ClientConfigsTakeTheDefaultsAndTheFanoutIsBoundByTheHosts) {
  harness::LogCapture log(false);
  // node[1-2] expands to two hosts and login1 is the third, so one client config can give several
  // entries, in the order of the file.
  auto r = make(R"({"type":"redfish","interval":"1m","username":"admin","password":"Hunter2",
    "endpoint":"https://%h-bmc","disable_thermal_metrics":true,"exclude_metrics":["temperature"],
    "client_config":[
      {"host_list":"node[1-2]","disable_thermal_metrics":false,"disable_power_metrics":true,
       "exclude_metrics":["fan_speed"]},
      {"host_list":"login1","endpoint":"https://10.0.0.1:8443","username":"ro","password":""}]})");
  ASSERT_TRUE(r);
  const auto& cs = r->ClientConfigs();
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].Hostname, "node1");
  EXPECT_EQ(cs[1].endpoint, "https://node2-bmc");
  EXPECT_FALSE(cs[0].doThermalMetrics);  // true at the top level wins
  EXPECT_FALSE(cs[0].doPowerMetric);
  EXPECT_TRUE(cs[0].doProcessorMetrics);
  // The lists of both levels are joined; the inner one does not replace the outer.
  EXPECT_EQ(*cs[0].isExcluded, (std::set<std::string, std::less<>>{"fan_speed", "temperature"}));
  // This compares the pointers and not the contents: node1 and node2 must share one set.
  EXPECT_EQ(cs[0].isExcluded, cs[1].isExcluded);  // one set per client config
  EXPECT_EQ(cs[2].endpoint, "https://10.0.0.1:8443");
  EXPECT_EQ(cs[2].username, "ro");
  // An empty password that is written out counts as given and is not replaced by the default. Only
  // a missing one falls back to the top level.
  EXPECT_EQ(cs[2].password, "");
  // Power metrics were disabled in the first client config only, which must not carry over to the
  // next.
  EXPECT_TRUE(cs[2].doPowerMetric);
  // No fanout is configured, so the default applies, limited to the three hosts.
  EXPECT_EQ(r->Fanout(), 3);
  const auto& info = log.Entries().info;
  ASSERT_EQ(info.size(), 3u);
  EXPECT_NE(info[0].find("[RedfishReceiver(bmc)] [Monitoring 3 clients]"), std::string::npos) << info[0];
  EXPECT_NE(info[1].find("[Monitoring interval: 1m0s]"), std::string::npos) << info[1];
  EXPECT_NE(info[2].find("[Monitoring parallel fanout: 3]"), std::string::npos) << info[2];
  for (const auto& l : info) EXPECT_EQ(l.find("Hunter2"), std::string::npos);
}

TEST(RedfishReceiverConfigTest, SkippingTlsVerificationIsWarnedAboutOnce) {
  harness::LogCapture log(false);
  auto r = make(R"({"type":"redfish","http_insecure":true,"username":"u","password":"p",
    "endpoint":"https://%h","client_config":[{"host_list":"n[1-4]"}]})");
  ASSERT_TRUE(r);
  size_t warnings = 0;
  // The comparison gives 0 or 1, so the sum counts matching lines. Four hosts must still lead to a
  // single warning.
  for (const auto& l : log.Entries().info) warnings += l.find("WARNING: http_insecure is set") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
}

TEST(RedfishReceiverIntervalTest, IntervalInMinutesInTheFewestDigitsWithoutExponent) {
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0"},
      {1.0f, "1"},
      {0.5f, "0.5"},
      {22.1f, "22.1"},
      {1e20f, "100000000000000000000"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {1e-7f, "0.0000001"},
      {1.5e-7f, "0.00000015"},
      {-2.5e10f, "-25000000000"},
      {123456.7f, "123456.7"},
  };
  for (const auto& [f, want] : cases) {
    const std::string got = receivers::ShortestFixed(f);
    EXPECT_EQ(got, want) << f;
    EXPECT_EQ(std::strtof(got.c_str(), nullptr), f) << got;
  }
}

}  // namespace
