// The path every record takes after its collector: the collectors' queue,
// the router, the router-to-sinks queue, the sink manager and the stdout
// sink (writing to /dev/null), as the daemon wires them. Records are put in
// bursts, as a collector's read puts them. Reported per record: the CPU time
// of the whole process for the hand-over chain, and the wake-ups (voluntary
// context switches) of all its threads.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "collectors/availableCollectors.h"
#include "internal/metricRouter/metricRouter.h"
#include "pkg/multiChanTicker/multiChanTicker.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvMetric/metricChan.h"
#include "pkg/prometheus/seriesStore.h"
#include "sinks/sinkManager.h"
#include "sinks/stdoutSink.h"

namespace {

int64_t processCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Voluntary context switches of every thread of this process so far (the
// threads that already ended included).
long processWakeups() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw;
}

class idleTicker final : public multichanticker::MultiChanTicker {
 public:
  void AddChannel(multichanticker::TickChan) override {}
  void Close() override {}
  void Init(orvcore::Duration) override {}
};

// Counts what reaches the sinks, so the bench knows when a burst is through.
class countingSink final : public sinks::Sink {
 public:
  static std::atomic<long> seen;
  static std::atomic<long> target;
  static std::mutex m;
  static std::condition_variable cv;
  void Close() override {}
  orvcore::Error Flush() override { return {}; }
  std::string Name() const override { return "CountingSink"; }
  orvcore::Error Write(const orvmetric::ConstOrvMetricPtr&) override {
    if (seen.fetch_add(1, std::memory_order_acq_rel) + 1 >= target.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lk(m);
      cv.notify_all();
    }
    return {};
  }
};
std::atomic<long> countingSink::seen{0};
std::atomic<long> countingSink::target{1L << 62};
std::mutex countingSink::m;
std::condition_variable countingSink::cv;

// The daemon's chain from the collectors' queue to the sinks.
struct Chain {
  std::filesystem::path dir;
  orvchan::WaitGroup wg;
  std::unique_ptr<metricrouter::MetricRouter> router;
  std::unique_ptr<sinks::SinkManager> sinkManager;
  orvmetric::MetricChan coll = orvmetric::MakeMetricChan(200);
  std::map<std::string, sinks::SinkConstructor> registry;

  enum Series { kNoSeries, kSeriesNobodyScraping, kSeriesScraped };
  explicit Chain(Series series = kNoSeries) {
    char tmpl[] = "/tmp/orv_pipeline_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "router.json") << "{}";
    std::ofstream(dir / "sinks.json")
        << R"({"out": {"type": "stdout", "output_file": "/dev/null"}, "count": {"type": "count"}})";
    registry["stdout"] = sinks::StdoutSink::New;
    registry["count"] = [](const std::string&, const std::string&) {
      return std::pair<std::unique_ptr<sinks::Sink>, orvcore::Error>(std::make_unique<countingSink>(), orvcore::Error());
    };
    router = metricrouter::New(std::make_shared<idleTicker>(), &wg, (dir / "router.json").string()).first;
    sinkManager = sinks::NewSinkManager(&wg, (dir / "sinks.json").string(), registry).first;
    if (series != kNoSeries) {
      prometheus::SeriesStore::Options o;
      // As the daemon sets it; 0 keeps the values as if a scraper came.
      o.idleAfter = series == kSeriesNobodyScraping ? std::chrono::minutes(15) : orvcore::Duration(0);
      sinkManager->SetSeriesTap(std::make_shared<prometheus::SeriesStore>(o));
    }
    auto out = orvmetric::MakeMetricChan(200);
    sinkManager->AddInput(out);
    router->AddOutput(out);
    router->AddCollectorInput(coll);
    router->Start();
    sinkManager->Start();
  }
  ~Chain() {
    router->Close();
    sinkManager->Close();
    std::filesystem::remove_all(dir);
  }
  // Sleeps (burns no CPU) until total records have reached the sinks.
  void waitFor(long total) {
    std::unique_lock<std::mutex> lk(countingSink::m);
    countingSink::target.store(total);
    countingSink::cv.wait(lk, [&] { return countingSink::seen.load() >= total; });
  }
  // Sleeps until the queue is empty and nothing more arrives for a while.
  void waitQuiet() {
    long last = -1;
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      long now = countingSink::seen.load();
      if (now == last && coll->Len() == 0) return;
      last = now;
    }
  }
};

// Records as cpustat builds them on a node: per hardware thread, shared
// meta, one float field.
void buildRecords(std::vector<orvmetric::OrvMetricPtr>& out, size_t n) {
  static const char* names[] = {"cpu_user", "cpu_nice", "cpu_system", "cpu_idle", "cpu_iowait",
                                "cpu_irq",  "cpu_softirq", "cpu_steal", "cpu_guest", "cpu_used"};
  orvmetric::MetaMap meta{{"unit", "Percent"}, {"source", "CpustatCollector"}, {"group", "CPU"}};
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    orvmetric::TagMap tags{{"type", "hwthread"}, {"type-id", std::to_string(i / 10)}};
    orvmetric::FieldMap fields{{"value", orvmetric::FieldValue(static_cast<double>(i % 100) + 0.25)}};
    out.push_back(orvmetric::New(names[i % 10], tags, meta, fields, orvcore::Now()).value);
  }
}

// Cost per record after the collectors: bursts of 160 records (cpustat on a
// 16-thread node) through router, sink manager and stdout sink.
void perRecordAfterCollectors(benchmark::State& state, Chain::Series series) {
  const size_t burst = static_cast<size_t>(state.range(0));
  Chain chain(series);
  countingSink::seen.store(0);
  std::vector<orvmetric::OrvMetricPtr> recs;
  long total = 0;
  int64_t cpu = 0;
  long wake = 0;
  for (auto _ : state) {
    state.PauseTiming();
    buildRecords(recs, burst);
    const int64_t c0 = processCpuNs();
    const long w0 = processWakeups();
    state.ResumeTiming();
    {
      orvchan::SendBurst b(chain.coll);
      for (auto& m : recs) chain.coll->Send(std::move(m));
    }
    total += static_cast<long>(burst);
    chain.waitFor(total);
    state.PauseTiming();
    cpu += processCpuNs() - c0;
    wake += processWakeups() - w0;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(total);
  state.counters["cpu_ns_per_record"] = static_cast<double>(cpu) / n;
  state.counters["wakeups_per_burst"] = static_cast<double>(wake) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(total);
}
void BM_PerRecordAfterCollectors(benchmark::State& state) { perRecordAfterCollectors(state, Chain::kNoSeries); }
BENCHMARK(BM_PerRecordAfterCollectors)->Arg(10)->Arg(160)->Arg(2048)->Unit(benchmark::kMicrosecond);
// The same with the status page's series on ("status_expose_series"):
// nobody scraping (the store keeps nothing), and scraped (it keeps every
// record's values).
void BM_PerRecordAfterCollectorsSeriesNobodyScraping(benchmark::State& state) {
  perRecordAfterCollectors(state, Chain::kSeriesNobodyScraping);
}
BENCHMARK(BM_PerRecordAfterCollectorsSeriesNobodyScraping)->Arg(160)->Arg(2048)->Unit(benchmark::kMicrosecond);
void BM_PerRecordAfterCollectorsSeriesScraped(benchmark::State& state) {
  perRecordAfterCollectors(state, Chain::kSeriesScraped);
}
BENCHMARK(BM_PerRecordAfterCollectorsSeriesScraped)->Arg(160)->Arg(2048)->Unit(benchmark::kMicrosecond);

// One daemon cycle on this machine: the collectors of the comparison run
// (cpustat, memstat, loadavg, netstat, iostat, diskstat) read once each, in
// a burst each, through the whole chain. CPU time of the process per cycle,
// and what of it is spent after the collectors.
void BM_DaemonCycle(benchmark::State& state) {
  const auto& reg = collectors::AvailableCollectors();
  std::vector<std::shared_ptr<collectors::MetricCollector>> active;
  std::string nets = "[";
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net"))
    nets += (nets.size() > 1 ? ",\"" : "\"") + e.path().filename().string() + "\"";
  nets += "]";
  const std::pair<const char*, std::string> cfg[] = {{"cpustat", "{}"}, {"memstat", "{}"},
                                                     {"loadavg", "{}"}, {"netstat", R"({"include_devices": )" + nets + "}"},
                                                     {"iostat", "{}"},  {"diskstat", "{}"}};
  for (const auto& [name, raw] : cfg) {
    auto c = reg.find(name);
    if (c != reg.end() && !c->second->Init(raw)) active.push_back(c->second);
  }
  Chain chain;
  countingSink::seen.store(0);
  // A warm-up cycle: rate collectors have a previous reading from then on.
  long total = 0;
  auto cycle = [&](int64_t* collectCpu) {
    for (auto& c : active) {
      const int64_t t0 = processCpuNs();
      orvchan::SendBurst b(chain.coll);
      c->Read(orvcore::Duration(0), chain.coll);
      if (collectCpu) *collectCpu += processCpuNs() - t0;
    }
  };
  cycle(nullptr);
  chain.waitQuiet();
  int64_t cpu = 0, collectCpu = 0;
  long wake = 0;
  long before = countingSink::seen.load();
  for (auto _ : state) {
    const int64_t c0 = processCpuNs();
    const long w0 = processWakeups();
    cycle(&collectCpu);
    chain.waitQuiet();
    cpu += processCpuNs() - c0;
    wake += processWakeups() - w0;
  }
  total = countingSink::seen.load() - before;
  const double it = static_cast<double>(state.iterations());
  state.counters["collectors"] = static_cast<double>(active.size());
  state.counters["records_per_cycle"] = static_cast<double>(total) / it;
  state.counters["cpu_us_per_cycle"] = static_cast<double>(cpu) / it / 1e3;
  state.counters["collect_us_per_cycle"] = static_cast<double>(collectCpu) / it / 1e3;
  state.counters["after_ns_per_record"] =
      total > 0 ? static_cast<double>(cpu - collectCpu) / static_cast<double>(total) : 0.0;
  state.counters["wakeups_per_cycle"] = static_cast<double>(wake) / it;
  for (auto& c : active) c->Close();
}
BENCHMARK(BM_DaemonCycle)->Unit(benchmark::kMillisecond)->Iterations(50);

// Hand-over of bursts through one channel of 200: each producer puts bursts
// of 100 records; the consumer takes one record at a time (batch 0) or, as
// the router and the sink manager do, one and then what is ready in batches
// of 64 (batch 1). Wake-ups per record of the consumer and of the producers
// (which wait while the queue is full) are reported.
void BM_ChanBurstHandover(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const bool batched = state.range(1) != 0;
  constexpr int64_t kPerRound = 200000;
  constexpr int kBurst = 100;
  std::vector<std::vector<orvmetric::OrvMetricPtr>> pools(static_cast<size_t>(producers));
  for (auto& pool : pools)
    for (int i = 0; i < 1024; ++i) pool.push_back(std::make_shared<orvmetric::OrvMetric>());
  long wake = 0;
  std::atomic<long> producerWake{0};
  for (auto _ : state) {
    auto ch = orvchan::MakeChan<orvmetric::OrvMetricPtr>(200);
    std::vector<std::thread> ps;
    const int64_t per = kPerRound / producers;
    for (int p = 0; p < producers; ++p)
      ps.emplace_back([&, p] {
        rusage a{}, b{};
        getrusage(RUSAGE_THREAD, &a);
        const auto& pool = pools[static_cast<size_t>(p)];
        for (int64_t i = 0; i < per;) {
          orvchan::SendBurst burst(ch);
          for (int k = 0; k < kBurst && i < per; ++k, ++i) ch->Send(pool[static_cast<size_t>(i) & 1023]);
        }
        getrusage(RUSAGE_THREAD, &b);
        producerWake += b.ru_nvcsw - a.ru_nvcsw;
      });
    rusage r0{}, r1{};
    getrusage(RUSAGE_THREAD, &r0);
    orvmetric::OrvMetricPtr m;
    orvmetric::OrvMetricPtr batch[64];
    for (int64_t i = 0; i < per * producers;) {
      ch->Recv(m);
      ++i;
      if (!batched) continue;
      while (size_t n = ch->TryRecvMany(batch, 64)) {
        i += static_cast<int64_t>(n);
        for (size_t k = 0; k < n; ++k) batch[k].reset();
      }
    }
    getrusage(RUSAGE_THREAD, &r1);
    wake += r1.ru_nvcsw - r0.ru_nvcsw;
    for (auto& t : ps) t.join();
  }
  const double records = static_cast<double>(state.iterations() * kPerRound);
  state.counters["consumer_wakeups_per_record"] = static_cast<double>(wake) / records;
  state.counters["producer_wakeups_per_record"] = static_cast<double>(producerWake.load()) / records;
  state.SetItemsProcessed(state.iterations() * kPerRound);
}
BENCHMARK(BM_ChanBurstHandover)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->ArgNames({"producers", "batch"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
