// Shutdown and hand-over stress for the router, its interval cache and the
// aggregation engine (run under ThreadSanitizer in CI).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "internal/metricRouter/metricCache.h"
#include "internal/metricRouter/metricRouter.h"
#include "internal/metricRouter/routerTestUtil.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/ingestPath.h"
#include "support/testProcess.h"

namespace {

const char* kBusyConfig = R"j({
  "interval_timestamp": true,
  "num_cache_intervals": 2,
  "max_forward": 16,
  "add_tags": [{"key": "site", "value": "a", "if": "*"}, {"key": "big", "value": "1", "if": "value > 50"}],
  "delete_tags": [{"key": "site", "if": "name == 'r'"}],
  "drop_metrics_if": ["value == 13"],
  "rename_metrics": {"c": "collected"},
  "interval_aggregates": [
    {"name": "c_avg", "function": "avg(values)", "if": "metric.Name() == 'collected'", "tags": {"type": "<copy>"}},
    {"name": "c_max", "function": "max(values)", "if": "true", "tags": {}}]})j";

// Producers that put records into a queue until it is closed.
struct Producers {
  Producers(orvmetric::MetricChan c, const char* name, int n) : ch(std::move(c)) {
    for (int i = 0; i < n; ++i)
      ths.emplace_back([this, name, i] {
        for (int k = 0;; ++k) {
          auto m = routertest::Metric(name, {{"type", "hwthread"}}, {}, static_cast<double>((k + i) % 100));
          if (!ch->Send(std::move(m))) return;
          sent.fetch_add(1, std::memory_order_relaxed);
        }
      });
  }
  void Stop() {
    ch->Close();
    for (auto& t : ths) t.join();
    ths.clear();
  }
  ~Producers() { Stop(); }
  orvmetric::MetricChan ch;
  std::vector<std::thread> ths;
  std::atomic<long> sent{0};
};

std::unique_ptr<metricrouter::MetricRouter> newRouter(std::shared_ptr<multichanticker::MultiChanTicker> ticker,
                                                      orvchan::WaitGroup& wg) {
  auto [r, err] = routertest::New(std::move(ticker), &wg, kBusyConfig, "router.json");
  EXPECT_TRUE(r) << err.message();
  return std::move(r);
}

TEST(MetricRouterConcurrency, CloseReturnsWhileTheOutputIsStalled) {
  // Nobody reads the output: the router waits for room with records in
  // hand while producers and ticks keep coming. Close must still return.
  for (int round = 0; round < 5; ++round) {
    auto ticker = multichanticker::NewTicker(std::chrono::milliseconds(1));
    orvchan::WaitGroup wg;
    auto router = newRouter(ticker, wg);
    ASSERT_TRUE(router);
    auto out = orvmetric::MakeMetricChan(8);
    auto coll = orvmetric::MakeMetricChan(200), recv = orvmetric::MakeMetricChan(200);
    router->AddOutput(out);
    router->AddCollectorInput(coll);
    router->AddReceiverInput(recv);
    router->Start();
    Producers pc(coll, "c", 2), pr(recv, "r", 2);
    for (int i = 0; i < 2000 && out->Len() < out->Cap(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(out->Len(), out->Cap());
    router->Close();  // the ticker still runs: the router must not need it
    EXPECT_EQ(wg.Count(), 0);
    ticker->Close();
    pc.Stop();
    pr.Stop();
  }
}

TEST(MetricRouterConcurrency, FloodWithTicksThenOrderlyShutdown) {
  // Collector and receiver floods, 1 ms ticks with cache rotation and
  // aggregation, two outputs: both outputs see the same records in the same
  // order, and the shutdown in the entry point's order ends every thread.
  auto ticker = multichanticker::NewTicker(std::chrono::milliseconds(1));
  orvchan::WaitGroup wg;
  auto router = newRouter(ticker, wg);
  ASSERT_TRUE(router);
  auto out1 = orvmetric::MakeMetricChan(200), out2 = orvmetric::MakeMetricChan(200);
  auto coll = orvmetric::MakeMetricChan(200), recv = orvmetric::MakeMetricChan(200);
  router->AddOutput(out1);
  router->AddOutput(out2);
  router->AddCollectorInput(coll);
  router->AddReceiverInput(recv);
  router->Start();

  std::vector<orvmetric::OrvMetric*> seen1, seen2;
  std::atomic<int> aggregates{0};
  std::thread c1([&] {
    while (auto m = out1->Recv()) {
      seen1.push_back(m->get());
      if ((*m)->Name() == "c_avg" || (*m)->Name() == "c_max") aggregates.fetch_add(1);
      // Read what the router wrote: a race with a later change would show.
      (void)(*m)->String();
    }
  });
  std::thread c2([&] {
    while (auto m = out2->Recv()) seen2.push_back(m->get());
  });
  {
    Producers pc(coll, "c", 3), pr(recv, "r", 2);
    for (int i = 0; i < 3000 && aggregates.load() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ticker->Close();
    pc.Stop();
    pr.Stop();
  }
  router->Close();
  EXPECT_EQ(wg.Count(), 0);
  out1->Close();
  out2->Close();
  c1.join();
  c2.join();
  EXPECT_GE(aggregates.load(), 20);
  EXPECT_GT(seen1.size(), 100u);
  // A Close that ends a wait for room in the second output after the first
  // one took the record still brings the record to the second in the drain.
  EXPECT_EQ(seen1, seen2);
}

TEST(MetricRouterConcurrency, CloseDuringAWaitForRoomLosesNoRecord) {
  // A slow consumer keeps the router waiting for room nearly all the time,
  // so Close most likely comes during such a wait: every record put into
  // the input still reaches the output.
  for (int round = 0; round < 3; ++round) {
    orvchan::WaitGroup wg;
    auto [router, err] = routertest::New(nullptr, &wg, "{}", "router.json");
    ASSERT_TRUE(router) << err.message();
    auto out = orvmetric::MakeMetricChan(8);
    auto recv = orvmetric::MakeMetricChan(200);
    router->AddOutput(out);
    router->AddReceiverInput(recv);
    router->Start();
    constexpr int kRecords = 3000;
    std::atomic<int> got{0};
    std::thread consumer([&] {
      while (auto m = out->Recv()) {
        if (got.fetch_add(1) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(recv->Send(routertest::Metric("r", {}, {}, 1.0)));
    router->Close();
    out->Close();
    consumer.join();
    EXPECT_EQ(got.load(), kRecords);
  }
}

TEST(MetricRouterConcurrency, RepeatedStartAndCloseWithTicksInFlight) {
  for (int round = 0; round < 30; ++round) {
    auto ticker = multichanticker::NewTicker(std::chrono::microseconds(300));
    orvchan::WaitGroup wg;
    auto router = newRouter(ticker, wg);
    ASSERT_TRUE(router);
    auto out = orvmetric::MakeMetricChan(200);
    auto coll = orvmetric::MakeMetricChan(200);
    router->AddOutput(out);
    router->AddCollectorInput(coll);
    router->Start();
    for (int i = 0; i < round; ++i) coll->Send(routertest::Metric("c", {}, {}, 1.0 * i));
    std::thread drain([&] {
      while (out->Recv()) {
      }
    });
    if (round % 2) ticker->Close();
    router->Close();
    ticker->Close();
    EXPECT_EQ(wg.Count(), 0);
    out->Close();
    drain.join();
  }
}

TEST(MetricCacheConcurrency, AddsRacingWithTicksAndClose) {
  // Adds from one thread, ticks from another and Close at an arbitrary
  // moment; every evaluation sees a consistent interval.
  for (int round = 0; round < 20; ++round) {
    auto ticker = multichanticker::NewTicker(std::chrono::microseconds(200));
    orvchan::WaitGroup wg;
    auto out = orvmetric::MakeMetricChan(64);
    auto [cache, err] = metricrouter::NewCache(out, ticker, &wg, 1 + round % 3);
    ASSERT_TRUE(cache) << err.message();
    ASSERT_FALSE(cache->AddAggregation("n", "len(values)", "true", {}, {}));
    cache->Start();
    std::atomic<bool> stop{false};
    std::thread adder([&] {
      while (!stop.load()) cache->Add(routertest::Metric("m", {}, {}, 1.0));
    });
    std::thread reader([&] {
      while (!stop.load()) {
        orvmetric::OrvMetricPtr m;
        (void)out->TryRecv(m);
        (void)cache->GetPeriod(round % 3);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    cache->Close();
    wg.Wait();
    ticker->Close();
    stop.store(true);
    adder.join();
    reader.join();
  }
}

}  // namespace

TEST(MetricRouterConcurrency, ReloadsWhileRecordsFlowLoseNoneAndMixNoRules) {
  // Reloads alternate between two rule sets while a producer floods: every
  // record arrives, and each carries the tags of one set only.
  auto ticker = std::make_shared<routertest::ManualTicker>();
  orvchan::WaitGroup wg;
  const std::string set1 = R"j({"add_tags": [{"key": "a", "value": "1", "if": "*"}, {"key": "b", "value": "1", "if": "a == '1'"}]})j";
  const std::string set2 = R"j({"add_tags": [{"key": "a", "value": "2", "if": "*"}, {"key": "b", "value": "2", "if": "a == '2'"}]})j";
  auto [router, err] = routertest::New(ticker, &wg, set1, "router.json");
  ASSERT_TRUE(router) << err.message();
  auto out = orvmetric::MakeMetricChan(200), coll = orvmetric::MakeMetricChan(200);
  router->AddOutput(out);
  router->AddCollectorInput(coll);
  router->Start();

  constexpr int kRecords = 20000, kChunk = 1000;
  std::atomic<int> reloads{0};
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (int k = 0; k < kRecords; ++k) {
      // Chunks between reloads, so that several rule sets meet the flood.
      if (k % kChunk == 0)
        for (int r = reloads.load(); reloads.load() == r && !stop.load();) std::this_thread::yield();
      coll->Send(routertest::Metric("c", {}, {}, 1.0));
    }
  });
  std::thread reloader([&] {
    // Each reload reads its own file, so the writes do not race the reads.
    for (int i = 0; !stop.load(); ++i) {
      EXPECT_FALSE(router->Reload(orvconfig::json::parse(i % 2 ? set1 : set2)));
      reloads.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int got = 0, mixed = 0;
  std::set<std::string> gens;
  while (got < kRecords) {
    auto m = out->Recv();
    ASSERT_TRUE(m);
    ++got;
    const std::string a = (*m)->GetTag("a").first, b = (*m)->GetTag("b").first;
    if (a != b) ++mixed;
    gens.insert(a);
  }
  stop.store(true);
  reloader.join();
  producer.join();
  router->Close();
  EXPECT_EQ(got, kRecords);
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(gens.size(), 2u);
}

TEST(MetricRouterConcurrency, ReceiverPathThreadsKeepTheirOrderThroughReloadsAndTicks) {
  // Receiver threads prepare and put their batches past the forwarding
  // thread, which forwards collector records into the same output, while
  // reloads alternate two rule sets and ticks move the interval time. Every
  // record arrives, each producer's in its order, none under two rule sets.
  testsupport::TempDir dir;
  auto ticker = std::make_shared<routertest::ManualTicker>();
  orvchan::WaitGroup wg;
  const std::string set1 =
      R"j({"interval_timestamp": true, "drop_metrics_if": ["value < 0"],
           "add_tags": [{"key": "a", "value": "1", "if": "*"}, {"key": "b", "value": "1", "if": "a == '1'"}]})j";
  const std::string set2 =
      R"j({"interval_timestamp": true, "drop_metrics_if": ["value < 0"],
           "add_tags": [{"key": "a", "value": "2", "if": "*"}, {"key": "b", "value": "2", "if": "a == '2'"}]})j";
  auto [router, err] = routertest::New(ticker, &wg, set1);
  ASSERT_TRUE(router) << err.message();
  auto out = orvmetric::MakeMetricChan(200), coll = orvmetric::MakeMetricChan(200),
       recv = orvmetric::MakeMetricChan(200);
  router->AddOutput(out);
  router->AddCollectorInput(coll);
  router->AddReceiverInput(recv);
  router->Start();
  auto path = orvmetric::IngestPathOf(recv);
  ASSERT_TRUE(path);

  constexpr int kThreads = 4, kPerThread = 5000, kBatch = 100, kCollected = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> receivers;
  for (int t = 0; t < kThreads; ++t)
    receivers.emplace_back([&, t] {
      std::vector<orvmetric::OrvMetricPtr> batch;
      for (int k = 0; k < kPerThread;) {
        batch.clear();
        // Every tenth record is one the rules drop.
        for (int j = 0; j < kBatch; ++j, ++k)
          batch.push_back(routertest::Metric("r", {{"thread", std::to_string(t)}}, {},
                                             k % 10 == 9 ? -1.0 : static_cast<double>(k)));
        path->Prepare(batch);
        for (auto& m : batch) EXPECT_TRUE(path->Out()->Send(std::move(m)));
      }
    });
  std::thread collector([&] {
    for (int k = 0; k < kCollected; ++k) coll->Send(routertest::Metric("c", {}, {}, 1.0));
  });
  std::thread reloader([&] {
    for (int i = 0; !stop.load(); ++i) {
      EXPECT_FALSE(router->Reload(orvconfig::json::parse(i % 2 ? set1 : set2)));
      ticker->Tick(orvcore::FromUnix(1700000000 + i));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const int want = kThreads * kPerThread * 9 / 10 + kCollected;
  int got = 0, mixed = 0, outOfOrder = 0, collected = 0;
  std::vector<double> last(kThreads, -1.0);
  while (got < want) {
    auto m = out->Recv();
    ASSERT_TRUE(m);
    ++got;
    if ((*m)->GetTag("a").first != (*m)->GetTag("b").first) ++mixed;
    if ((*m)->Name() == "c") {
      ++collected;
      continue;
    }
    const int t = std::stoi((*m)->GetTag("thread").first);
    const double v = std::get<double>((*m)->GetField("value").first);
    if (v <= last[t]) ++outOfOrder;
    last[t] = v;
  }
  stop.store(true);
  for (auto& th : receivers) th.join();
  collector.join();
  reloader.join();
  router->Close();
  EXPECT_EQ(got, want);
  EXPECT_EQ(collected, kCollected);
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(outOfOrder, 0);
  // Closed: a receiver started now finds no path and uses the queue.
  EXPECT_FALSE(orvmetric::IngestPathOf(recv));
}

TEST(MetricRouterConcurrency, NoReceiverPathWithSeveralOutputs) {
  // With two outputs the forwarding thread keeps the receiver records, so
  // that each output gets them in the same order as the collectors' ones.
  testsupport::TempDir dir;
  auto ticker = std::make_shared<routertest::ManualTicker>();
  orvchan::WaitGroup wg;
  auto [router, err] = routertest::New(ticker, &wg, "{}");
  ASSERT_TRUE(router) << err.message();
  auto recv = orvmetric::MakeMetricChan(200);
  router->AddOutput(orvmetric::MakeMetricChan(200));
  router->AddOutput(orvmetric::MakeMetricChan(200));
  router->AddCollectorInput(orvmetric::MakeMetricChan(200));
  router->AddReceiverInput(recv);
  router->Start();
  EXPECT_FALSE(orvmetric::IngestPathOf(recv));
  router->Close();
}
