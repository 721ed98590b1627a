// The InfluxDB async sink's own threads against its caller: the custom
// flush timer flushing while Write goes on, the error thread, and Close
// while a timer is pending. Every record written reaches the server.

#include <gtest/gtest.h>

#include <string>

#include "sinks/influxAsyncSink.h"
#include "support/harness.h"
#include "support/recordingServer.h"

namespace {

TEST(InfluxAsyncSinkConcurrency, CustomFlushesWhileWritingAndCloseWithATimerPending) {
  testsupport::RecordingServer srv;
  harness::LogCapture log(false);
  auto [s, err] = sinks::InfluxAsyncSink::New(
      "c", R"({"host": "127.0.0.1", "port": ")" + std::to_string(srv.port()) +
               R"(", "database": "b", "organization": "o", "password": "p", "batch_size": 64,
                  "flush_interval": 600000, "custom_flush_interval": "1ms"})");
  ASSERT_FALSE(err) << err.message();
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    auto m = orvmetric::New("m", orvmetric::TagMap{{"h", "a"}}, {}, orvmetric::FieldMap{{"value", orvmetric::Value(int64_t(i))}},
                            orv::FromUnixNano(1766372400000000000))
                 .first;
    ASSERT_FALSE(s->Write(m));
  }
  s->Close();
  size_t received = 0;
  for (const auto& r : srv.Requests()) received += testsupport::Lines(r.body).size();
  EXPECT_EQ(received, static_cast<size_t>(n));
  EXPECT_EQ(log.CountError(""), 0u);
}

}  // namespace
