// Forwarding throughput of the router: records put into the collectors'
// queue, taken from the output queue by a consumer thread. With the
// argument 1 the producer, the router and the consumer all run on one core,
// so the figure is what one core achieves for the whole hand-over chain.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <dirent.h>
#include <time.h>

#include <atomic>
#include <set>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/metricRouter/metricRouter.h"
#include "pkg/multiChanTicker/multiChanTicker.h"
#include "pkg/orvMetric/orvMetric.h"

namespace {

// Five add/delete rules, three drop conditions, one rename, unit
// normalisation.
const char* kRulesConfig = R"({
  "add_tags": [
    {"key": "cluster", "value": "testcluster", "if": "*"},
    {"key": "view", "value": "socket", "if": "type == 'socket'"},
    {"key": "high", "value": "1", "if": "value > 90"}],
  "delete_tags": [
    {"key": "type-id", "if": "name == 'cpu_idle'"},
    {"key": "cluster", "if": "type == 'node'"}],
  "drop_metrics_if": ["name == 'cpu_guest'", "value < 0", "type == 'accelerator'"],
  "rename_metrics": {"cpu_user": "cpu_user_share"},
  "normalize_units": true})";

const char* kNoRulesConfig = "{}";

class idleTicker final : public multichanticker::MultiChanTicker {
 public:
  void AddChannel(multichanticker::TickChan) override {}
  void Close() override {}
  void Init(orvcore::Duration) override {}
};

std::string writeConfig(const char* text) {
  char tmpl[] = "/tmp/orv_router_bench_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  std::string path = std::string(dir ? dir : "/tmp") + "/router.json";
  std::ofstream(path) << text;
  return path;
}

// The thread ids of this process.
std::set<long> threadIds() {
  std::set<long> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
    closedir(d);
  }
  return ids;
}

// CPU time of another thread of this process, by its thread id (the
// kernel's per-thread CPU clock).
int64_t threadCpuNs(long tid) {
  const clockid_t clk = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 4 | 2);
  timespec ts{};
  if (clock_gettime(clk, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

const char* kNames[] = {"cpu_user", "cpu_system", "cpu_idle", "cpu_iowait", "cpu_guest", "cpu_irq"};

void buildBatch(std::vector<orvmetric::OrvMetricPtr>& batch, size_t n) {
  batch.clear();
  for (size_t i = 0; i < n; ++i) {
    orvmetric::TagMap tags{{"type", "hwthread"}, {"type-id", std::to_string(i % 64)}};
    orvmetric::MetaMap meta{{"unit", (i % 2) ? "Percent" : "GBytes/s"}, {"source", "CpustatCollector"}};
    orvmetric::FieldMap fields{{"value", orvmetric::FieldValue(static_cast<double>(i % 100))}};
    batch.push_back(orvmetric::New(kNames[i % 6], std::move(tags), std::move(meta), std::move(fields),
                                   orvcore::FromUnixNano(1700000000000000000LL + static_cast<int64_t>(i)))
                        .value);
  }
  // The last record passes every rule and tells the consumer the batch is through.
  orvmetric::FieldMap f{{"value", orvmetric::FieldValue(1.0)}};
  batch.push_back(orvmetric::New("bench_end", {{"type", "node"}}, {}, std::move(f), orvcore::Now()).value);
}

void runForward(benchmark::State& state, const char* config) {
  const bool oneCore = state.range(0) == 1;
  cpu_set_t old;
  sched_getaffinity(0, sizeof old, &old);
  if (oneCore) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &old)) {
        CPU_SET(c, &one);
        break;
      }
    sched_setaffinity(0, sizeof one, &one);  // inherited by the threads started below
  }

  const std::string path = writeConfig(config);
  orvchan::WaitGroup wg;
  auto [router, err] = metricrouter::New(std::make_shared<idleTicker>(), &wg, path);
  if (!router) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  auto coll = orvmetric::MakeMetricChan(200);
  auto out = orvmetric::MakeMetricChan(200);
  router->AddOutput(out);
  router->AddCollectorInput(coll);
  const std::set<long> before = threadIds();
  router->Start();
  long routerTid = 0;
  for (long id : threadIds())
    if (!before.count(id)) routerTid = id;

  std::atomic<long> batchesDone{0};
  std::atomic<long> forwarded{0};
  std::thread consumer([&] {
    orvmetric::OrvMetricPtr m;
    while (out->Recv(m)) {
      forwarded.fetch_add(1, std::memory_order_relaxed);
      if (m->Name() == "bench_end") batchesDone.fetch_add(1, std::memory_order_release);
      m.reset();
    }
  });

  constexpr size_t kBatch = 100000;
  std::vector<orvmetric::OrvMetricPtr> batch;
  batch.reserve(kBatch + 1);
  long done = 0;
  int64_t routerCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    buildBatch(batch, kBatch);
    const int64_t cpu0 = threadCpuNs(routerTid);
    state.ResumeTiming();
    for (auto& m : batch) coll->Send(std::move(m));
    ++done;
    while (batchesDone.load(std::memory_order_acquire) < done) std::this_thread::yield();
    routerCpu += threadCpuNs(routerTid) - cpu0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBatch + 1));
  // What the forwarding thread alone needs: records per second of its CPU time.
  if (routerCpu > 0)
    state.counters["router_records_per_cpu_s"] =
        static_cast<double>(state.iterations()) * static_cast<double>(kBatch + 1) * 1e9 / static_cast<double>(routerCpu);
  state.counters["forwarded_share"] =
      static_cast<double>(forwarded.load()) / static_cast<double>(state.iterations() * (kBatch + 1));

  router->Close();
  out->Close();
  consumer.join();
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  sched_setaffinity(0, sizeof old, &old);
}

void BM_RouterForwardRules(benchmark::State& state) { runForward(state, kRulesConfig); }
void BM_RouterForwardNoRules(benchmark::State& state) { runForward(state, kNoRulesConfig); }

BENCHMARK(BM_RouterForwardRules)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RouterForwardNoRules)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
