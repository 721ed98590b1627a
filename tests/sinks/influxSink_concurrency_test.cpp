// The InfluxDB sink's hand-over between the writer, the flush timer, the
// send threads and Close: every record arrives exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "sinks/influxSink.h"
#include "support/recordingServer.h"

namespace {

orvmetric::OrvMetricPtr rec(int i) {
  return orvmetric::New("m", orvmetric::TagMap{{"hostname", "n1"}}, {},
                        orvmetric::FieldMap{{"value", orvmetric::Value(int64_t(i))}}, orv::FromUnixNano(1000 + i))
      .first;
}

std::vector<int> idsReceived(const testsupport::RecordingServer& srv) {
  std::vector<int> ids;
  for (const auto& r : srv.Requests())
    for (const auto& l : testsupport::Lines(r.body)) {
      auto p = l.find("value=");
      ids.push_back(std::stoi(l.substr(p + 6)));
    }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string cfg(const testsupport::RecordingServer& srv, const std::string& extra) {
  return R"({"host": "127.0.0.1", "port": ")" + std::to_string(srv.port()) +
         R"(", "database": "b", "organization": "o", "password": "p", )" + extra + "}";
}

TEST(InfluxSinkConcurrency, BatchesTimersAndConcurrentSendsLoseAndRepeatNothing) {
  testsupport::RecordingServer srv;
  auto [s, err] = sinks::InfluxSink::New("c", cfg(srv, R"("batch_size": 7, "flush_delay": "1ms")"));
  ASSERT_FALSE(err);
  const int n = 3000;
  for (int i = 0; i < n; ++i) ASSERT_FALSE(s->Write(rec(i)));
  s->Close();
  auto ids = idsReceived(srv);
  ASSERT_EQ(ids.size(), size_t(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(ids[i], i);
  for (const auto& r : srv.Requests()) EXPECT_LE(testsupport::Lines(r.body).size(), 7u);
}

TEST(InfluxSinkConcurrency, CloseRightAfterWritesMeetsAFiringTimer) {
  testsupport::RecordingServer srv;
  for (int round = 0; round < 30; ++round) {
    srv.Clear();
    auto [s, err] = sinks::InfluxSink::New("c", cfg(srv, R"("batch_size": 3, "flush_delay": "1ms")"));
    ASSERT_FALSE(err);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(s->Write(rec(i)));
    s->Close();
    EXPECT_EQ(idsReceived(srv), (std::vector<int>{0, 1, 2, 3, 4})) << "round " << round;
  }
}

}  // namespace
