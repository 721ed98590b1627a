// One full cycle of the node collectors of the shipped configuration against
// this machine's files: every configured collector reads once, one after the
// other, and the CPU time of the whole cycle is what the node pays per
// interval. Each collector's own share is reported too. The same for the set
// of collectors the side-by-side comparison with collectd runs.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "collectors/availableCollectors.h"
#include "pkg/orvMetric/metricChan.h"

namespace {

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void cycle(benchmark::State& state, const nlohmann::json& cfg) {
  const auto& reg = collectors::AvailableCollectors();
  std::vector<std::shared_ptr<collectors::MetricCollector>> active;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) {
    auto c = reg.find(it.key());
    if (c == reg.end()) continue;
    if (c->second->Init(it.value().dump())) continue;  // not on this machine
    active.push_back(c->second);
  }
  auto q = orvmetric::MakeMetricChan(1 << 16);
  orvmetric::OrvMetricPtr m;
  std::vector<double> own(active.size(), 0.0);
  // One warm-up cycle: rate collectors only have a previous reading from then on.
  for (auto& c : active) c->Read(orvcore::Duration(0), q);
  while (q->TryRecv(m) == 1) {
  }
  size_t records = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < active.size(); ++i) {
      double t0 = threadCpuSeconds();
      active[i]->Read(orvcore::Duration(0), q);
      own[i] += threadCpuSeconds() - t0;
    }
    state.PauseTiming();
    while (q->TryRecv(m) == 1) ++records;
    m.reset();
    state.ResumeTiming();
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["collectors"] = static_cast<double>(active.size());
  state.counters["records"] = static_cast<double>(records) / n;
  for (size_t i = 0; i < active.size(); ++i)
    state.counters[active[i]->Name() + "_us"] = own[i] / n * 1e6;
  for (auto& c : active) c->Close();
}

void BM_NodeCollectorCycle(benchmark::State& state) {
  std::ifstream f(ORV_SOURCE_DIR "/config/collectors.json");
  std::stringstream ss;
  ss << f.rdbuf();
  cycle(state, nlohmann::json::parse(ss.str()));
}
BENCHMARK(BM_NodeCollectorCycle)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The set bench/compare/compare.sh runs next to collectd: cpu, memory, load,
// every network interface, disk I/O and disk space.
void BM_CompareSetCycle(benchmark::State& state) {
  nlohmann::json devices = nlohmann::json::array();
  if (DIR* d = ::opendir("/sys/class/net")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') devices.push_back(e->d_name);
    ::closedir(d);
  }
  nlohmann::json cfg = {{"cpustat", nlohmann::json::object()}, {"memstat", nlohmann::json::object()},
                        {"loadavg", nlohmann::json::object()}, {"netstat", {{"include_devices", devices}}},
                        {"iostat", nlohmann::json::object()},  {"diskstat", nlohmann::json::object()}};
  cycle(state, cfg);
}
BENCHMARK(BM_CompareSetCycle)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
