// The InfluxDB sink's hand-over between the writer, the flush timer, the
// send threads and Close: every record arrives exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "pkg/orvLogger/orvLogger.h"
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

// A server that does not answer: at most the fixed number of senders post at
// once, at most the limit of records waits, and every further batch is
// counted and logged as dropped; after the server answers again, what waited
// goes out.
TEST(InfluxSinkConcurrency, HangingServerBoundsSendersAndQueue) {
  constexpr int kLimit = 16;
  sinks::InfluxSink::SetQueueLimitForTest(kLimit);
  testsupport::RecordingServer srv;
  srv.SetNoAnswer(true);
  orvlogger::Capture cap;
  orvlogger::SetCapture(&cap);
  auto [s, err] = sinks::InfluxSink::New("h", cfg(srv, R"("flush_delay": "0s")"));
  sinks::InfluxSink::SetQueueLimitForTest(0);
  ASSERT_FALSE(err);
  const int n = 40;
  for (int i = 0; i < n; ++i) ASSERT_FALSE(s->Write(rec(i)));
  ASSERT_TRUE(srv.WaitForCount(sinks::InfluxSink::kSenders, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(srv.Count(), static_cast<size_t>(sinks::InfluxSink::kSenders));
  srv.SetNoAnswer(false);
  srv.Release();
  s->Close();
  orvlogger::SetCapture(nullptr);
  int dropped = 0;
  for (const auto& e : cap.error) dropped += e.find("send queue full, batch dropped") != std::string::npos;
  const size_t delivered = idsReceived(srv).size();
  EXPECT_GE(dropped, n - sinks::InfluxSink::kSenders - kLimit);
  EXPECT_EQ(delivered + static_cast<size_t>(dropped), static_cast<size_t>(n));
  bool summary = false;
  for (const auto& e : cap.error)
    summary |= e.find("[Close(): records not delivered: " + std::to_string(dropped) + "]") != std::string::npos;
  EXPECT_TRUE(summary) << ::testing::PrintToString(cap.error);
}

// A server slower than the records come: a batch that finds the queue full
// waits for room instead of being dropped, so every record arrives.
TEST(InfluxSinkConcurrency, SlowServerHoldsWritesBackInsteadOfDropping) {
  constexpr int kLimit = 2;
  sinks::InfluxSink::SetQueueLimitForTest(kLimit);
  testsupport::RecordingServer srv;
  srv.SetPostDelay(std::chrono::milliseconds(20));
  orvlogger::Capture cap;
  orvlogger::SetCapture(&cap);
  auto [s, err] = sinks::InfluxSink::New("slow", cfg(srv, R"("flush_delay": "0s")"));
  sinks::InfluxSink::SetQueueLimitForTest(0);
  ASSERT_FALSE(err);
  const int n = 40;  // far more than the senders and the queue hold at once
  for (int i = 0; i < n; ++i) ASSERT_FALSE(s->Write(rec(i)));
  s->Close();
  orvlogger::SetCapture(nullptr);
  EXPECT_EQ(idsReceived(srv).size(), static_cast<size_t>(n));
  for (const auto& e : cap.error) EXPECT_EQ(e.find("batch dropped"), std::string::npos) << e;
}

