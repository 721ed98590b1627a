// Configuration of the InfluxDB async sink: what creation refuses, with which
// message, before or at the connection.

#include <gtest/gtest.h>

#include <string>

#include "sinks/influxAsyncSink.h"
#include "support/harness.h"
#include "support/configEntry.h"

namespace {

TEST(InfluxAsyncSinkConfig, RefusedEntries) {
  // Nothing listens on port 1 of the loopback address.
  const std::string full = R"("port": "1", "database": "b", "organization": "o", "password": "p")";
  struct Case {
    std::string cfg, error;
    bool readError;
  } cases[] = {
      {R"({"type": "influxasync"})", "missing port configuration required by InfluxSink", false},
      {R"({"port": "1", "host": "h"})", "missing database configuration required by InfluxSink", false},
      {R"({"port": "1", "database": "b", "password": "p"})",
       "missing organization configuration required by InfluxSink", false},
      {R"({"port": "1", "database": "b", "organization": "o", "user": "u"})",
       "missing password configuration required by InfluxSink", false},
      {"{" + full + R"(, "custom_flush_interval": "soon"})",
       "invalid duration in 'custom_flush_interval': time: invalid duration \"soon\"", false},
      // No host: the local machine, where nothing listens on port 1.
      {"{" + full + R"(, "retry_interval": "x", "max_retry_time": "y"})",
       "unable to connect: Get \"http://localhost:1/ping\"", false},
      {"{" + full + R"(, "flush_delay": "1s"})", "json: unknown field \"flush_delay\"", true},
      {"{" + full + R"(, "batch_size": -1})", "json: cannot unmarshal -1 into field \"batch_size\" of type uint",
       true},
      {"{" + full + R"(, "ssl": "yes"})", "json: cannot unmarshal string into field \"ssl\" of type bool", true},
  };
  for (const auto& c : cases) {
    harness::LogCapture log(true);
    auto [s, err] = sinks::InfluxAsyncSink::New("a", support::Entry(c.cfg));
    EXPECT_EQ(s, nullptr) << c.cfg;
    EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << c.cfg;
    EXPECT_EQ(log.CountError("Error reading config:"), c.readError ? 1u : 0u) << c.cfg;
    EXPECT_EQ(log.CountError("[InfluxSink(a)|"), c.readError ? 1u : 0u) << c.cfg;
  }
}

}  // namespace
