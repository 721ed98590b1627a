// The asynchronous InfluxDB write client against a recording HTTP server on
// loopback (requests, their order and spacing, chosen failures): batching,
// back-off and its limits, the retry buffer, the error queue, Flush and
// Close. The sink's tests run it against victoria-metrics.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/influxClient/influxAsyncClient.h"
#include "support/recordingServer.h"
#include "support/testProcess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Lines;
using testsupport::RecordingServer;

influxclient::AsyncSettings settings(int port) {
  influxclient::AsyncSettings s;
  s.serverURL = "http://127.0.0.1:" + std::to_string(port);
  s.token = "u:tok";
  s.org = "my org";
  s.bucket = "b";
  s.write.retryIntervalMs = 50;
  s.write.maxRetryIntervalMs = 150;
  s.closeTimeout = 2000ms;
  return s;
}

std::string pt(int i) { return "m,h=a v=" + std::to_string(i) + "i " + std::to_string(1766372400 + i) + "\n"; }

// Everything on the error queue until it is closed.
std::vector<std::string> drainErrors(influxclient::AsyncWriter& w) {
  std::vector<std::string> out;
  orv::Error e;
  while (w.Errors()->Recv(e)) out.push_back(e.message());
  return out;
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

TEST(InfluxAsyncClient, BatchesBySizeAndByInterval) {
  RecordingServer srv;
  auto s = settings(srv.port());
  s.write.batchSize = 3;
  s.write.flushIntervalMs = 200;
  influxclient::AsyncWriter w(s);
  auto t0 = Clock::now();
  for (int i = 0; i < 7; ++i) w.WritePoint(pt(i));
  ASSERT_TRUE(srv.WaitForCount(3, 3s));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Full batches go out at once, on two connections, in either order.
  std::set<std::string> full = {reqs[0].body, reqs[1].body};
  EXPECT_EQ(full, (std::set<std::string>{pt(0) + pt(1) + pt(2), pt(3) + pt(4) + pt(5)}));
  EXPECT_EQ(reqs[2].body, pt(6));
  // The last point waited for the flush interval.
  EXPECT_GE(ms(t0, reqs[2].at), 199.0);
  const auto& r = reqs[0];
  EXPECT_EQ(r.path, "/api/v2/write");
  EXPECT_EQ(r.Param("org"), "my org");
  EXPECT_EQ(r.Param("bucket"), "b");
  EXPECT_EQ(r.Param("precision"), "s");
  EXPECT_EQ(r.Header("Authorization"), "Token u:tok");
  w.Close();
  EXPECT_TRUE(drainErrors(w).empty());
  auto st = w.Stats();
  EXPECT_EQ(st.pointsSent, 7u);
  EXPECT_EQ(st.batchesSent, 3u);
}

TEST(InfluxAsyncClient, FailedBatchesRepeatWithGrowingPausesWithinTheLimits) {
  struct Case {
    std::string what;
    int status;
    unsigned maxRetries, maxRetryTimeMs;
    int callbackGivesUpAt;  // repeats so far at which the callback answers false; -1 never
    size_t requests;
    std::string dropReason;
  } cases[] = {
      // Pauses 50, 100, then 150 (the longest pause) twice.
      {"retry count", 503, 4, 10000, -1, 5, "max retries reached (4): 503 Service Unavailable"},
      // 50 + 100 so far; the next pause of 150 would pass 250 ms.
      {"retry time", 503, 10, 250, -1, 3, "max retry time passed (250 ms)"},
      {"callback", 500, 10, 10000, 1, 2, "given up by the write-failed callback after 1 repeats: 500 Internal Server Error"},
      // Any other answer would be the same on every repeat.
      {"refused", 400, 10, 10000, -1, 1, "refused by the server: 400 Bad Request"},
  };
  for (const auto& c : cases) {
    RecordingServer srv;
    srv.SetPostStatus(c.status);
    auto s = settings(srv.port());
    s.write.batchSize = 2;
    s.write.maxRetries = c.maxRetries;
    s.write.maxRetryTimeMs = c.maxRetryTimeMs;
    std::vector<std::pair<uint64_t, std::string>> counted;
    s.onDropped = [&](uint64_t n, std::string_view reason) { counted.emplace_back(n, std::string(reason)); };
    influxclient::AsyncWriter w(s);
    std::vector<unsigned> seen;
    w.SetWriteFailedCallback([&](const std::string& batch, unsigned n, const orv::Error& err) {
      EXPECT_EQ(batch, pt(1) + pt(2)) << c.what;
      EXPECT_FALSE(err.message().empty());
      seen.push_back(n);
      return static_cast<int>(n) != c.callbackGivesUpAt;
    });
    w.WritePoint(pt(1));
    w.WritePoint(pt(2));
    w.Flush();  // returns once the batch is sent or dropped
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), c.requests) << c.what;
    for (size_t i = 1; i < reqs.size(); ++i) {
      double want = std::min(50.0 * (1 << (i - 1)), 150.0);
      EXPECT_GE(ms(reqs[i - 1].at, reqs[i].at), want - 1) << c.what << " pause " << i;
    }
    std::vector<unsigned> want;
    for (unsigned i = 0; i < c.requests; ++i) want.push_back(i);
    EXPECT_EQ(seen, want) << c.what;
    w.Close();
    auto errs = drainErrors(w);
    ASSERT_EQ(errs.size(), 1u) << c.what;
    EXPECT_EQ(errs[0].find("dropped a batch of 2 points (" + std::to_string((pt(1) + pt(2)).size()) + " bytes): "), 0u)
        << errs[0];
    EXPECT_NE(errs[0].find(c.dropReason), std::string::npos) << errs[0];
    ASSERT_EQ(counted.size(), 1u) << c.what;
    EXPECT_EQ(counted[0].first, 2u);
    EXPECT_EQ(errs[0].find(counted[0].second), errs[0].find("): ") + 3) << errs[0];
    auto st = w.Stats();
    EXPECT_EQ(st.pointsDropped, 2u);
    EXPECT_EQ(st.batchesDropped, 1u);
    EXPECT_EQ(st.failedWrites, c.requests);
  }
}

TEST(InfluxAsyncClient, RetryBufferKeepsTheNewestBatchesInOrder) {
  RecordingServer srv;
  srv.SetPostStatus(503);
  auto s = settings(srv.port());
  s.write.batchSize = 2;
  s.write.retryBufferLimit = 5;
  s.write.retryIntervalMs = s.write.maxRetryIntervalMs = 300;
  s.write.maxRetries = 20;
  influxclient::AsyncWriter w(s);
  w.WritePoint(pt(0));
  w.WritePoint(pt(1));
  ASSERT_TRUE(testsupport::WaitFor([&] { return w.Stats().failedWrites == 1; }, 2s));
  // The first batch waits for its repeat; the later ones queue behind it,
  // and beyond 5 points the oldest go.
  for (int i = 2; i < 10; ++i) w.WritePoint(pt(i));
  srv.SetPostStatus(204);
  w.Flush();
  std::vector<std::string> delivered;
  auto reqs = srv.Requests();
  for (size_t i = 1; i < reqs.size(); ++i)
    for (const auto& l : Lines(reqs[i].body)) delivered.push_back(l);
  std::vector<std::string> want;
  for (int i = 6; i < 10; ++i) want.push_back(pt(i).substr(0, pt(i).size() - 1));
  EXPECT_EQ(delivered, want);
  w.Close();
  auto errs = drainErrors(w);
  ASSERT_EQ(errs.size(), 3u);
  for (const auto& e : errs) EXPECT_NE(e.find("2 points"), std::string::npos) << e;
  for (const auto& e : errs) EXPECT_NE(e.find("retry buffer full (limit 5 points)"), std::string::npos) << e;
  EXPECT_EQ(w.Stats().pointsDropped, 6u);
  EXPECT_EQ(w.Stats().pointsSent, 4u);
}

TEST(InfluxAsyncClient, CloseSendsWhatIsQueuedAndReportsWhatItCannot) {
  {
    RecordingServer srv;
    auto s = settings(srv.port());
    s.write.flushIntervalMs = 60000;
    influxclient::AsyncWriter w(s);
    for (int i = 0; i < 5; ++i) w.WritePoint(pt(i));
    w.Close();
    ASSERT_EQ(srv.Count(), 1u);
    EXPECT_EQ(Lines(srv.Requests()[0].body).size(), 5u);
    EXPECT_TRUE(drainErrors(w).empty());
    w.WritePoint(pt(9));  // after Close: ignored
    EXPECT_EQ(w.Stats().pointsQueued, 5u);
  }
  {
    // A server that never answers holds neither Close nor the points'
    // report beyond the close time limit.
    RecordingServer srv;
    srv.SetNoAnswer(true);
    auto s = settings(srv.port());
    s.write.batchSize = 3;
    s.closeTimeout = 300ms;
    influxclient::AsyncWriter w(s);
    for (int i = 0; i < 7; ++i) w.WritePoint(pt(i));
    ASSERT_TRUE(srv.WaitForCount(1, 2s));
    auto t0 = Clock::now();
    w.Close();
    EXPECT_LT(ms(t0, Clock::now()), 5000.0);
    srv.Release();
    auto errs = drainErrors(w);
    auto st = w.Stats();
    EXPECT_EQ(st.pointsDropped, 7u);
    EXPECT_EQ(st.pointsSent, 0u);
    size_t reported = 0;
    for (const auto& e : errs) {
      if (e.find("dropped a batch of 3 points") != std::string::npos) ++reported;
      if (e.find("dropped a batch of 1 points") != std::string::npos) ++reported;
    }
    EXPECT_EQ(reported, 3u);
  }
}

TEST(InfluxAsyncClient, ServerDownThenBack) {
  int port = testsupport::FreePort();
  auto s = settings(port);
  s.write.batchSize = 2;
  s.write.maxRetries = 50;
  influxclient::AsyncWriter w(s);
  unsigned failures = 0;
  w.SetWriteFailedCallback([&](const std::string&, unsigned, const orv::Error& err) {
    EXPECT_NE(err.message().find("Post \"http://127.0.0.1:"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find("tok"), std::string::npos);
    ++failures;
    return true;
  });
  for (int i = 0; i < 6; ++i) w.WritePoint(pt(i));
  ASSERT_TRUE(testsupport::WaitFor([&] { return w.Stats().failedWrites >= 2; }, 3s));
  RecordingServer srv(port);
  ASSERT_NE(srv.port(), 0);
  w.Flush();
  // Each point once; the first batch first, the others (on two
  // connections again) in any order.
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].body, pt(0) + pt(1));
  std::vector<std::string> all;
  for (const auto& r : reqs)
    for (const auto& l : Lines(r.body)) all.push_back(l + "\n");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{pt(0), pt(1), pt(2), pt(3), pt(4), pt(5)}));
  w.Close();
  EXPECT_TRUE(drainErrors(w).empty());
  EXPECT_GE(failures, 2u);
}

}  // namespace
