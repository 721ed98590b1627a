// One Read of the file-based sensor and self collectors: against this
// machine's /sys and /proc where it has the files, and against the test
// fixture trees (a small node: 5 hwmon inputs, 5 RAPL zones) everywhere.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "collectors/raplMetric.h"
#include "collectors/selfMetric.h"
#include "collectors/tempMetric.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvMetric/metricChan.h"

namespace {

// Dropping two path components from __FILE__ takes ".../bench/x.cpp" up to "...", so "rapl" gives
// ".../tests/fixtures/rapl". The path is fixed when compiling, so the source tree must still be
// there at run time.
std::string fixtureRoot(const char* collector) {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / collector).string();
}

// The root set here outlives the call, so both ways out put it back to "" for the next benchmark.
// It is set before Init, so that Init and the Reads see the same tree.
template <class C>
void readLoop(benchmark::State& state, const std::string& root, const std::string& config) {
  hostfs::SetRoot(root);
  C c;
  if (orvcore::Error err = c.Init(config)) {
    hostfs::SetRoot("");
    state.SkipWithError(("not on this machine: " + err.message()).c_str());
    return;
  }
  // The inner loop empties the queue after every Read, so records never pile up across iterations.
  // That draining is part of the measured time.
  auto q = orvmetric::MakeMetricChan(10000);
  orvmetric::OrvMetricPtr m;
  size_t records = 0;
  for (auto _ : state) {
    c.Read(orvcore::Duration(0), q);
    while (q->TryRecv(m) == 1) ++records;
  }
  // An average over the run: 5000 records in 1000 iterations show as 5.
  state.counters["records/read"] =
      benchmark::Counter(static_cast<double>(records) / static_cast<double>(state.iterations()));
  hostfs::SetRoot("");
}

void BM_TempstatRead_Node(benchmark::State& s) {
  readLoop<collectors::TempCollector>(s, "",
                                      R"({"report_max_temperature": true, "report_critical_temperature": true})");
}
void BM_TempstatRead_Fixture(benchmark::State& s) {
  readLoop<collectors::TempCollector>(s, fixtureRoot("tempstat"),
                                      R"({"report_max_temperature": true, "report_critical_temperature": true})");
}
void BM_RaplRead_Node(benchmark::State& s) { readLoop<collectors::RAPLCollector>(s, "", "{}"); }
void BM_RaplRead_Fixture(benchmark::State& s) { readLoop<collectors::RAPLCollector>(s, fixtureRoot("rapl"), "{}"); }
void BM_SelfRead_Node(benchmark::State& s) {
  readLoop<collectors::SelfCollector>(s, "", R"({"read_mem_stats": true, "read_threads": true, "read_rusage": true})");
}

BENCHMARK(BM_TempstatRead_Node);
BENCHMARK(BM_TempstatRead_Fixture);
BENCHMARK(BM_RaplRead_Node);
BENCHMARK(BM_RaplRead_Fixture);
BENCHMARK(BM_SelfRead_Node);

}  // namespace
