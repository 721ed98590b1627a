// One Read of the GPU collectors over two scripted GPUs of the fake vendor
// libraries (tests/fakelibs, which answer at once), every metric enabled:
// the collectors' own cost per reading, NVML or ROCm SMI themselves aside.
// Divide the time by two for the cost per GPU.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <string>

#include "collectors/nvidiaMetric.h"
#include "collectors/rocmsmiMetric.h"
#include "pkg/orvMetric/metricChan.h"

namespace {

// Opens the fake by path; the collector's open by file name then finds it
// loaded under its soname.
void* openFake(const char* rel, const char* logSwitch) {
  std::string path(ORV_FAKELIB_DIR);
  path.append("/").append(rel);
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h) {
    if (auto off = reinterpret_cast<void (*)(int)>(::dlsym(h, logSwitch))) off(0);
  }
  return h;
}

template <class C>
void readLoop(benchmark::State& state, const char* rel, const char* logSwitch) {
  void* fake = openFake(rel, logSwitch);
  if (!fake) {
    state.SkipWithError("fake library not built (build the tests first)");
    return;
  }
  {
    C c;
    if (orvcore::Error err = c.Init("{}")) {
      state.SkipWithError(err.message().c_str());
    } else {
      auto q = orvmetric::MakeMetricChan(10000);
      orvmetric::OrvMetricPtr m;
      size_t records = 0;
      for (auto _ : state) {
        c.Read(orvcore::Duration(0), q);
        while (q->TryRecv(m) == 1) ++records;
      }
      state.counters["records/read"] =
          benchmark::Counter(static_cast<double>(records) / static_cast<double>(state.iterations()));
      c.Close();
    }
  }
  ::dlclose(fake);
}

void BM_NvidiaRead_TwoFakeGpus(benchmark::State& s) {
  readLoop<collectors::NvidiaCollector>(s, "libnvidia-ml.so.1", "fakenvml_log_calls");
}
void BM_RocmSmiRead_TwoFakeGpus(benchmark::State& s) {
  readLoop<collectors::RocmSmiCollector>(s, "librocm_smi64.so.5.0.50100", "fakersmi_log_calls");
}

BENCHMARK(BM_NvidiaRead_TwoFakeGpus);
BENCHMARK(BM_RocmSmiRead_TwoFakeGpus);

}  // namespace
