// The asynchronous InfluxDB write client under concurrent use: producers
// queueing, Flush from other threads, the server failing now and then, and
// Close while producers still write. Every point is sent or counted as
// dropped, never both, never neither.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pkg/influxClient/influxAsyncClient.h"
#include "support/recordingServer.h"

namespace {

using namespace std::chrono_literals;

TEST(InfluxAsyncClientConcurrency, ProducersFlushesFailuresAndCloseAccountForEveryPoint) {
  testsupport::RecordingServer srv;
  influxclient::AsyncSettings s;
  s.serverURL = "http://127.0.0.1:" + std::to_string(srv.port());
  s.org = "o";
  s.bucket = "b";
  s.write.batchSize = 50;
  s.write.flushIntervalMs = 5;
  s.write.retryIntervalMs = 5;
  s.write.maxRetryIntervalMs = 20;
  s.write.retryBufferLimit = 400;
  s.closeTimeout = 3000ms;
  influxclient::AsyncWriter w(s);
  std::atomic<unsigned> failures{0};
  w.SetWriteFailedCallback([&](const std::string&, unsigned, const orv::Error&) {
    ++failures;
    return true;
  });
  std::thread errors([&] {
    orv::Error e;
    while (w.Errors()->Recv(e)) {
    }
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; !stop.load(); ++i) {
        w.WritePoint("m,p=" + std::to_string(p) + " v=" + std::to_string(i) + "i\n");
        if (i % 500 == 0) std::this_thread::yield();
      }
    });
  std::thread flusher([&] {
    for (int i = 0; i < 20 && !stop.load(); ++i) {
      w.Flush();
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(30ms);
    srv.SetPostStatus(round % 2 == 0 ? 503 : 204);
  }
  srv.SetPostStatus(204);
  std::thread closer([&] { w.Close(); });
  std::this_thread::sleep_for(5ms);
  stop = true;
  for (auto& t : producers) t.join();
  flusher.join();
  closer.join();
  errors.join();

  auto st = w.Stats();
  size_t received = 0;
  for (const auto& r : srv.Requests()) received += testsupport::Lines(r.body).size();
  EXPECT_EQ(st.pointsSent + st.pointsDropped, st.pointsQueued);
  // The server saw every point that counts as sent (and the failed tries).
  EXPECT_GE(received, st.pointsSent);
}

}  // namespace
