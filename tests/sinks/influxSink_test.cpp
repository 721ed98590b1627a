// Configuration of the InfluxDB sink: what creation refuses, with which
// message, before any connection is tried.

#include <gtest/gtest.h>

#include <string>

#include "sinks/influxSink.h"
#include "support/harness.h"
#include "support/configEntry.h"

namespace {

TEST(InfluxSinkConfig, RefusedEntries) {
  const std::string full = R"("host": "127.0.0.1", "port": "1", "database": "b", "organization": "o", "password": "p")";
  struct Case {
    std::string cfg, error;
    bool readError;
  } cases[] = {
      {R"({"type": "influxdb"})", "missing host configuration required by InfluxSink", false},
      {R"({"host": "h"})", "missing port configuration required by InfluxSink", false},
      {R"({"host": "h", "port": "1"})", "missing database configuration required by InfluxSink", false},
      {R"({"host": "h", "port": "1", "database": "b", "password": "p"})",
       "missing organization configuration required by InfluxSink", false},
      {R"({"host": "h", "port": "1", "database": "b", "organization": "o", "user": "u"})",
       "missing password configuration required by InfluxSink", false},
      {"{" + full + R"(, "batch_size": 0})", "batch_size=0 in InfluxDB config must be > 0", false},
      {"{" + full + R"(, "batch_size": -3})", "batch_size=-3 in InfluxDB config must be > 0", false},
      {"{" + full + R"(, "gzip": true})", "json: unknown field \"gzip\"", true},
      {R"({"host": "h", "port": 8086})", "json: cannot unmarshal number into field \"port\" of type string", true},
      {"{" + full + R"(, "max_retries": -1})", "json: cannot unmarshal -1 into field \"max_retries\" of type uint",
       true},
  };
  for (const auto& c : cases) {
    harness::LogCapture log(true);
    auto [s, err] = sinks::InfluxSink::New("i", support::Entry(c.cfg));
    EXPECT_EQ(s, nullptr) << c.cfg;
    EXPECT_EQ(err.message(), c.error) << c.cfg;
    auto errs = log.ErrorsWith("Error reading config:");
    ASSERT_EQ(errs.size(), c.readError ? 1u : 0u) << c.cfg;
    if (c.readError) {
      EXPECT_EQ(errs[0].rfind("[InfluxSink(i)|", 0), 0u) << errs[0];
    }
  }
}

}  // namespace

namespace {

TEST(InfluxSinkConfig, RegisteredAsInfluxdb) {
  auto it = sinks::AvailableSinks().find("influxdb");
  ASSERT_NE(it, sinks::AvailableSinks().end());
  auto [s, err] = it->second("i", support::Entry(R"({"type": "influxdb"})"), {});
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.message(), "missing host configuration required by InfluxSink");
}

}  // namespace
