// The InfluxDB sink's hand-over between the writer, the flush timer, the
// send threads and Close: every record arrives exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "pkg/orvCore/dropCount.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/deliveryEngine.h"
#include "sinks/influxSink.h"
#include "support/recordingServer.h"

namespace {

orvmetric::OrvMetricPtr rec(int i) {
  return orvmetric::New("m", orvmetric::TagMap{{"hostname", "n1"}}, {},
                        orvmetric::FieldMap{{"value", orvmetric::Value(int64_t(i))}}, orvcore::FromUnixNano(1000 + i))
      .value;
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

// A server that does not answer: at most the fixed number of senders post at
// once and the rest waits; once the server answers, every record arrives,
// once.
TEST(InfluxSinkConcurrency, HangingServerHoldsBatchesUntilItAnswers) {
  testsupport::RecordingServer srv;
  srv.SetNoAnswer(true);
  auto [s, err] = sinks::InfluxSink::New("h", cfg(srv, R"("flush_delay": "0s")"));
  ASSERT_FALSE(err);
  const int n = 40;
  for (int i = 0; i < n; ++i) ASSERT_FALSE(s->Write(rec(i)));
  const size_t senders = static_cast<size_t>(sinks::DeliverySenderThreads());
  ASSERT_TRUE(srv.WaitForCount(senders, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(srv.Count(), senders);
  srv.SetNoAnswer(false);
  srv.Release();
  s->Close();
  auto ids = idsReceived(srv);
  ASSERT_EQ(ids.size(), size_t(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(ids[i], i);
}

// A full buffer drops the oldest batches waiting, counts them, and the
// newest arrive: delivered and counted add up to what was written.
TEST(InfluxSinkConcurrency, FullBufferDropsOldestAndCountsThem) {
  orvcore::ResetDroppedCounts();
  testsupport::RecordingServer srv;
  srv.SetNoAnswer(true);
  orvlogger::Capture cap;
  orvlogger::SetCapture(&cap);
  auto [s, err] = sinks::InfluxSink::New("full", cfg(srv, R"("flush_delay": "0s", "buffer_max_size": "1KiB")"));
  ASSERT_FALSE(err);
  const int n = 300;
  for (int i = 0; i < n; ++i) ASSERT_FALSE(s->Write(rec(i)));
  srv.SetNoAnswer(false);
  srv.Release();
  s->Close();
  orvlogger::SetCapture(nullptr);
  uint64_t dropped = 0;
  for (const auto& d : orvcore::DroppedCounts())
    if (d.component == "InfluxSink(full)") {
      EXPECT_EQ(d.reason, "buffer full");
      dropped += d.records;
    }
  auto ids = idsReceived(srv);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(ids.size() + dropped, static_cast<size_t>(n));
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), n - 1);  // the newest arrived
  bool summary = false;
  for (const auto& e : cap.error)
    summary |= e.find("[Close(): records not delivered: " + std::to_string(dropped) + "]") != std::string::npos;
  EXPECT_TRUE(summary) << ::testing::PrintToString(cap.error);
}
