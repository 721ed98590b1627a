// The HTTP receiver under many parallel posts, and closed while they run.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/metricChan.h"
#include "receivers/httpReceiver.h"
#include "receivers/httpTestClient.h"
#include "support/testProcess.h"
#include "support/harness.h"
#include "support/configEntry.h"

namespace {

using testsupport::FreePort;
using testsupport::TcpOpen;
using testsupport::WaitFor;

std::unique_ptr<receivers::Receiver> startOn(int port, const orvmetric::MetricChan& q) {
  auto [r, err] = receivers::NewHttpReceiver(
      "par", support::Entry(R"({"type":"http","address":"127.0.0.1","port":")" + std::to_string(port) + "\"}"));
  EXPECT_TRUE(r) << err.message();
  if (!r) return nullptr;
  r->SetSink(q);
  (void)r->Start();
  EXPECT_TRUE(WaitFor([&] { return TcpOpen(port); }, std::chrono::seconds(5), std::chrono::milliseconds(5)));
  return std::move(r);
}

TEST(HttpReceiverConcurrency, ManyParallelPostsDeliverEveryRecordOnce) {
  const int port = FreePort();
  // A small queue, so posts wait for the consumer and each other.
  auto q = orvmetric::MakeMetricChan(200);
  auto r = startOn(port, q);
  ASSERT_TRUE(r);
  constexpr int kClients = 24, kPosts = 20, kLines = 100;
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0}, outOfOrder{0};
  std::thread consumer([&] {
    // Each client posts one body after the other, so its values arrive in
    // increasing order, whether its posts waited for the queue or not.
    std::vector<int64_t> last(kClients, -1);
    orvmetric::OrvMetricPtr m;
    while (q->Recv(m)) {
      const int64_t v = std::get<int64_t>(m->GetField("v").first);
      sum += v;
      ++count;
      auto& l = last[static_cast<size_t>(v / 100000)];
      if (v <= l) ++outOfOrder;
      l = v;
    }
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httptest::Client cl;
      for (int p = 0; p < kPosts; ++p) {
        std::string body;
        for (int l = 0; l < kLines; ++l)
          body += "m,client=" + std::to_string(c) + " v=" + std::to_string(c * 100000 + p * 1000 + l) + "i\n";
        if (cl.Do("POST", "http://127.0.0.1:" + std::to_string(port) + "/", body).status == 200) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kPosts);
  EXPECT_TRUE(WaitFor([&] { return count.load() == kClients * kPosts * kLines; }, std::chrono::seconds(20)));
  r->Close();
  q->Close();
  consumer.join();
  int64_t want = 0;
  for (int c = 0; c < kClients; ++c)
    for (int p = 0; p < kPosts; ++p)
      for (int l = 0; l < kLines; ++l) want += c * 100000 + p * 1000 + l;
  EXPECT_EQ(count.load(), kClients * kPosts * kLines);
  EXPECT_EQ(sum.load(), want);
  EXPECT_EQ(outOfOrder.load(), 0);
}

TEST(HttpReceiverConcurrency, IdleKeptAliveConnectionsDoNotStarveNewClients) {
  const int port = FreePort();
  auto q = orvmetric::MakeMetricChan(100000);
  auto r = startOn(port, q);
  ASSERT_TRUE(r);
  // More idle kept-alive connections than a fixed pool of threads would
  // have; each has been served once and now just stays open.
  std::vector<std::unique_ptr<httptest::Client>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<httptest::Client>());
    ASSERT_EQ(idle.back()->Do("POST", "http://127.0.0.1:" + std::to_string(port) + "/", "m v=1\n").status, 200);
  }
  httptest::Client late;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(late.Do("POST", "http://127.0.0.1:" + std::to_string(port) + "/", "m v=2\n").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Close does not wait for the idle connections to time out (120 s).
  t0 = std::chrono::steady_clock::now();
  r->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(HttpReceiverConcurrency, CloseWhilePostsRunAndTheQueueIsFull) {
  harness::LogCapture cap;
  const int port = FreePort();
  // Nobody drains this queue: posts block on it until Close lets them go.
  auto q = orvmetric::MakeMetricChan(10);
  auto r = startOn(port, q);
  ASSERT_TRUE(r);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      httptest::Client cl;
      std::string body;
      for (int l = 0; l < 50; ++l) body += "m v=" + std::to_string(l) + "i\n";
      cl.Do("POST", "http://127.0.0.1:" + std::to_string(port) + "/", body);
      ++answered;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return q->Len() == 10; }, std::chrono::seconds(5)));
  auto t0 = std::chrono::steady_clock::now();
  r->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_FALSE(TcpOpen(port));
  cap.Stop();
}

}  // namespace
