// Hand-over cost of the metric queue: producers put records into one
// channel of capacity 200, one consumer takes them.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "pkg/orvChan/chan.h"
#include "pkg/orvMetric/orvMetric.h"

namespace {

void BM_ChanHandover(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int64_t kPerRound = 200000;
  // Distinct records per producer, as collectors send them: one shared
  // record would measure the contention on its reference count instead.
  std::vector<std::vector<orvmetric::OrvMetricPtr>> pools(static_cast<size_t>(producers));
  for (auto& pool : pools)
    for (int i = 0; i < 1024; ++i) pool.push_back(std::make_shared<orvmetric::OrvMetric>());
  for (auto _ : state) {
    auto ch = orvchan::MakeChan<orvmetric::OrvMetricPtr>(200);
    std::vector<std::thread> ps;
    int64_t per = kPerRound / producers;
    for (int p = 0; p < producers; ++p)
      ps.emplace_back([&, p] {
        const auto& pool = pools[static_cast<size_t>(p)];
        for (int64_t i = 0; i < per; ++i) ch->Send(pool[static_cast<size_t>(i) & 1023]);
      });
    orvmetric::OrvMetricPtr m;
    for (int64_t i = 0; i < per * producers; ++i) ch->Recv(m);
    for (auto& t : ps) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kPerRound);
}
BENCHMARK(BM_ChanHandover)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChanUncontended(benchmark::State& state) {
  orvchan::Chan<int> ch(200);
  int v = 0;
  for (auto _ : state) {
    // Each finds room and a value: the queue is never full nor empty here.
    (void)ch.TrySend(1);
    (void)ch.TryRecv(v);
  }
  benchmark::DoNotOptimize(v);
}
BENCHMARK(BM_ChanUncontended);

}  // namespace
