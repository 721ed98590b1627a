// The HTTP sink's hand-over between the writer, the flush timer and Close:
// every record arrives exactly once and in order, however they meet.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sinks/httpSink.h"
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
  return ids;
}

TEST(HttpSinkConcurrency, TimerPostsAndCloseDeliverEveryRecordOnceInOrder) {
  testsupport::RecordingServer srv;
  auto [s, err] = sinks::HttpSink::New("c", R"({"url": ")" + srv.URL("/") + R"(", "flush_delay": "1ms"})");
  ASSERT_FALSE(err);
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    ASSERT_FALSE(s->Write(rec(i)));
    // Now and then give a timer post the time to happen while writing goes
    // on. Records written while a post runs arm no timer of their own (they
    // go with the next write or with Close), so a post is not guaranteed.
    if (i % 500 == 499) srv.WaitForCount(srv.Requests().size() + 1, std::chrono::milliseconds(300));
  }
  s->Close();
  auto ids = idsReceived(srv);
  ASSERT_EQ(ids.size(), size_t(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(ids[i], i);
}

TEST(HttpSinkConcurrency, CloseRightAfterWritesMeetsAFiringTimer) {
  testsupport::RecordingServer srv;
  for (int round = 0; round < 30; ++round) {
    srv.Clear();
    auto [s, err] = sinks::HttpSink::New("c", R"({"url": ")" + srv.URL("/") + R"(", "flush_delay": "1ms"})");
    ASSERT_FALSE(err);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(s->Write(rec(i)));
    s->Close();
    EXPECT_EQ(idsReceived(srv), (std::vector<int>{0, 1, 2, 3, 4})) << "round " << round;
  }
}

}  // namespace
