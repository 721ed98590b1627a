// One Read of each CPU, load and memory collector against this machine's
// real /proc and /sys. The records are drained outside the timed part, so the
// figure is reading, parsing, building and queueing.

#include <benchmark/benchmark.h>

#include <memory>

#include "collectors/cpufreqCpuinfoMetric.h"
#include "collectors/cpufreqMetric.h"
#include "collectors/cpustatMetric.h"
#include "collectors/loadavgMetric.h"
#include "collectors/memstatMetric.h"
#include "collectors/numastatsMetric.h"
#include "collectors/schedstatMetric.h"
#include "pkg/orvMetric/metricChan.h"

namespace {

template <class C>
void readBench(benchmark::State& state, const char* config) {
  C c;
  if (orvcore::Error err = c.Init(config)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  auto q = orvmetric::MakeMetricChan(8192);
  orvmetric::OrvMetricPtr m;
  size_t records = 0;
  for (auto _ : state) {
    c.Read(orvcore::Duration(0), q);
    state.PauseTiming();
    while (q->TryRecv(m) == 1) ++records;
    m.reset();
    state.ResumeTiming();
  }
  state.counters["records"] = benchmark::Counter(static_cast<double>(records) / static_cast<double>(state.iterations()));
  c.Close();
}

void BM_CpustatRead(benchmark::State& s) { readBench<collectors::CpustatCollector>(s, "{}"); }
void BM_SchedstatRead(benchmark::State& s) { readBench<collectors::SchedstatCollector>(s, "{}"); }
void BM_CpufreqRead(benchmark::State& s) { readBench<collectors::CPUFreqCollector>(s, "{}"); }
void BM_CpufreqCpuinfoRead(benchmark::State& s) { readBench<collectors::CPUFreqCpuInfoCollector>(s, ""); }
void BM_LoadavgRead(benchmark::State& s) { readBench<collectors::LoadavgCollector>(s, "{}"); }
void BM_MemstatRead(benchmark::State& s) { readBench<collectors::MemstatCollector>(s, "{}"); }
// Same collector as BM_MemstatRead with one option more, so the gap between the two figures is the
// cost of that option.
void BM_MemstatNumaRead(benchmark::State& s) { readBench<collectors::MemstatCollector>(s, R"({"numa_stats": true})"); }
void BM_NumastatsRead(benchmark::State& s) { readBench<collectors::NUMAStatsCollector>(s, ""); }

}  // namespace

BENCHMARK(BM_CpustatRead);
BENCHMARK(BM_SchedstatRead);
BENCHMARK(BM_CpufreqRead);
BENCHMARK(BM_CpufreqCpuinfoRead);
BENCHMARK(BM_LoadavgRead);
BENCHMARK(BM_MemstatRead);
BENCHMARK(BM_MemstatNumaRead);
BENCHMARK(BM_NumastatsRead);
