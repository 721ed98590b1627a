// The InfluxDB async sink's caller against the delivery engine's sender
// threads: batches handed over by size and by due flushes while earlier
// ones are being sent, and Close with a batch still filling. Every record
// written reaches the server.

#include <gtest/gtest.h>

#include <string>

#include "pkg/orvChan/shutdown.h"
#include "sinks/influxAsyncSink.h"
#include "support/harness.h"
#include "support/recordingServer.h"

namespace {

TEST(InfluxAsyncSinkConcurrency, FlushesWhileTheEngineSendsAndCloseSendsTheRest) {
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
                            orvcore::FromUnixNano(1766372400000000000))
                 .value;
    ASSERT_FALSE(s->Write(m));
    // As the sink manager does between records.
    if (s->FlushDue() <= orvchan::SteadyClock::now()) {
      ASSERT_FALSE(s->Flush());
    }
  }
  s->Close();
  size_t received = 0;
  for (const auto& r : srv.Requests()) received += testsupport::Lines(r.body).size();
  EXPECT_EQ(received, static_cast<size_t>(n));
  EXPECT_EQ(log.CountError(""), 0u);
}

}  // namespace
