// The cost of exposing every series on the status page
// ("status_expose_series"): what the sink manager pays per record it
// forwards (the store finds the record's shape and stores its values),
// and what one scrape of 100 000 series costs the status thread.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "pkg/orvCore/status.h"
#include "pkg/orvCore/statusServer.h"
#include "pkg/prometheus/seriesStore.h"

namespace {

// Records of the shapes a node sends: per hardware thread and per device,
// tagged with the host, a few with a unit.
std::vector<orvmetric::ConstOrvMetricPtr> nodeRecords(size_t n) {
  static const char* names[] = {"cpu_user", "cpu_system", "cpu_idle", "mem_used", "net_bytes_in", "ib_recv",
                                "disk_read", "temp_core"};
  std::vector<orvmetric::ConstOrvMetricPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    orvmetric::MetaMap meta;
    if (i % 8 == 3) meta.set("unit", std::string("B"));
    auto [m, err] = orvmetric::New(names[i % 8],
                                   {{"hostname", "node001"}, {"type", "hwthread"}, {"type-id", std::to_string(i / 8)}},
                                   std::move(meta), {{"value", static_cast<double>(i) * 0.5}}, orvcore::Now());
    out.push_back(m);
  }
  return out;
}

prometheus::SeriesStore::Options options(size_t max) {
  prometheus::SeriesStore::Options o;
  o.maxSeries = max;
  o.expireAfter = std::chrono::hours(1);
  o.sweepEvery = std::chrono::hours(1);
  return o;
}

// The sink manager's share per forwarded batch of 64, all shapes known
// (the steady state of a node); reported per record.
void BM_SeriesStoreUpdatePerRecord(benchmark::State& state) {
  const size_t series = static_cast<size_t>(state.range(0));
  auto records = nodeRecords(series);
  prometheus::SeriesStore store(options(series));
  for (size_t i = 0; i < records.size(); i += 64) store.Update(records.data() + i, std::min<size_t>(64, records.size() - i));
  size_t at = 0;
  for (auto _ : state) {
    if (at + 64 > records.size()) at = 0;
    store.Update(records.data() + at, 64);
    at += 64;
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_SeriesStoreUpdatePerRecord)->Arg(1000)->Arg(100000);

// One scrape: the body of 100 000 series (built on the status thread).
void BM_SeriesStoreExpose100k(benchmark::State& state) {
  auto records = nodeRecords(100000);
  prometheus::SeriesStore store(options(100000));
  for (size_t i = 0; i < records.size(); i += 64) store.Update(records.data() + i, std::min<size_t>(64, records.size() - i));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body;
    store.Expose(body);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["series"] = static_cast<double>(store.GetStats().series);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SeriesStoreExpose100k)->Unit(benchmark::kMillisecond);

// One scrape of 100 000 series through the status server over loopback:
// the page built and sent by the server's thread and read by a client in
// this process, so the process CPU time is an upper bound of the daemon's.
void BM_SeriesStoreScrape100kThroughServer(benchmark::State& state) {
  auto records = nodeRecords(100000);
  auto store = std::make_shared<prometheus::SeriesStore>(options(100000));
  for (size_t i = 0; i < records.size(); i += 64) store->Update(records.data() + i, std::min<size_t>(64, records.size() - i));
  orvcore::ResetStatusForTest();
  orvcore::SetStatusSeriesSource({.page = [store](std::string& out) {
    store->ExposeStats(out);
    store->Expose(out);
  }});
  orvcore::StatusServer srv;
  if (srv.Start("127.0.0.1:0")) {
    state.SkipWithError("cannot start the status server");
    return;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(srv.Port());
  size_t bytes = 0;
  for (auto _ : state) {
    orvcore::StatusFetch page;
    if (orvcore::FetchStatusPage(addr, "/metrics", page) || page.code != 200) {
      state.SkipWithError("scrape failed");
      break;
    }
    bytes = page.body.size();
  }
  srv.Close();
  orvcore::ResetStatusForTest();
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SeriesStoreScrape100kThroughServer)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The first sight of 100 000 new series (mapping and insertion), once.
void BM_SeriesStoreFirstSight100k(benchmark::State& state) {
  auto records = nodeRecords(100000);
  double bytes = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    prometheus::SeriesStore store(options(100000));
    for (size_t i = 0; i < records.size(); i += 64)
      store.Update(records.data() + i, std::min<size_t>(64, records.size() - i));
    bytes = static_cast<double>(mallinfo2().uordblks - before);
    benchmark::DoNotOptimize(store.GetStats());
  }
  // Heap held by the store (one malloc arena: the benchmark's thread).
  state.counters["heap_bytes_per_series"] = bytes / 100000;
}
BENCHMARK(BM_SeriesStoreFirstSight100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
