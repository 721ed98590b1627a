// One Read of each parallel file system collector (lustrestat, gpfs,
// beegfs_meta, beegfs_storage) against the fake tools of the tests. The
// *_Parse benchmarks feed output captured once from the fake into the part
// of Read after the command, so the tool's own run time is excluded; the
// *_WithCommand ones run the whole Read with the fake for comparison (one
// fork and exec of a shell script per command).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "collectors/beegfsMetaMetric.h"
#include "collectors/beegfsStorageMetric.h"
#include "collectors/gpfsMetric.h"
#include "collectors/lustreMetric.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvExec/orvExec.h"
#include "pkg/orvMetric/metricChan.h"

namespace {

// Goes two directories up from the path the compiler recorded for this source, then down to
// tests/fixtures. The source tree must therefore still be in place at run time, and a relative
// recorded path resolves against the working directory.
std::string fixture(const char* rel) {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / rel).string();
}

orvcore::Result<std::string> root() { return {"0", {}}; }

// The fake's state directory and PATH for one benchmark.
class FakeEnv {
 public:
  explicit FakeEnv(const char* bin) {
    char tmpl[] = "/tmp/orv-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    ::setenv("ORV_FAKE_STATE", dir_.c_str(), 1);
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    ::setenv("PATH", (fixture(bin) + ":" + oldPath_).c_str(), 1);
  }
  ~FakeEnv() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("ORV_FAKE_STATE");
    std::filesystem::remove_all(dir_);
  }
  std::string Capture(const std::string& program, const std::vector<std::string>& args, const std::string& in = "") {
    orvexec::Options o;
    o.stdinData = in;
    orvexec::Result r;
    (void)orvexec::Run(program, args, r, o);
    return r.out;
  }

 private:
  std::string dir_, oldPath_;
};

// Called inside the timed loops, so taking and releasing the records is part of these figures. It
// also empties the queue before the next pass.
size_t drain(const orvmetric::MetricChan& q) {
  size_t n = 0;
  orvmetric::OrvMetricPtr m;
  while (q->TryRecv(m) == 1) ++n;
  return n;
}

void perRead(benchmark::State& state, size_t records) {
  state.counters["records/read"] =
      benchmark::Counter(static_cast<double>(records) / static_cast<double>(state.iterations()));
}

const char* kLustreAll = R"({"send_abs_values": true, "send_diff_values": true, "send_derived_values": true})";

void BM_LustreRead_Parse(benchmark::State& state) {
  FakeEnv env("lustrestat/bin");
  collectors::LustreCollector c;
  c.SetUserLookup(root);
  if (orvcore::Error err = c.Init(kLustreAll)) return state.SkipWithError(err.message().c_str());
  const std::vector<std::string> devices = {"scratch-ab12", "work-cd34"};
  std::vector<std::string> outputs;
  for (const auto& d : devices) outputs.push_back(env.Capture("lctl", {"get_param", "llite." + d + ".stats"}));
  auto q = orvmetric::MakeMetricChan(10000);
  size_t records = 0;
  for (auto _ : state) {
    const auto now = collectors::support::SystemNow();
    for (size_t i = 0; i < devices.size(); ++i) c.ReadDeviceOutput(devices[i], outputs[i], now, q);
    records += drain(q);
  }
  perRead(state, records);
}

void BM_GpfsRead_Parse(benchmark::State& state) {
  FakeEnv env("gpfs/bin");
  collectors::GpfsCollector c;
  c.SetUserLookup(root);
  if (orvcore::Error err = c.Init(R"({"send_bandwidths": true, "send_total_values": true})"))
    return state.SkipWithError(err.message().c_str());
  const std::string out = env.Capture("mmpmon", {"-p", "-s"}, "once fs_io_s\n");
  auto q = orvmetric::MakeMetricChan(10000);
  size_t records = 0;
  for (auto _ : state) {
    c.ReadOutput(out, collectors::support::SystemNow(), q);
    records += drain(q);
  }
  perRead(state, records);
}

template <class C>
void beegfsParse(benchmark::State& state, const char* nodeType) {
  FakeEnv env("beegfs/bin");
  C c;
  c.SetUserLookup(root);
  if (orvcore::Error err = c.Init("{}")) return state.SkipWithError(err.message().c_str());
  const std::string out =
      env.Capture("beegfs-ctl", {"--clientstats", nodeType, "--mount=/mnt/beeond", "--allstats"}, "\n");
  auto q = orvmetric::MakeMetricChan(10000);
  size_t records = 0;
  for (auto _ : state) {
    c.ReadOutput("/mnt/beeond", out, q);
    records += drain(q);
  }
  perRead(state, records);
}
void BM_BeegfsMetaRead_Parse(benchmark::State& s) {
  beegfsParse<collectors::BeegfsMetaCollector>(s, "--nodetype=meta");
}
void BM_BeegfsStorageRead_Parse(benchmark::State& s) {
  beegfsParse<collectors::BeegfsStorageCollector>(s, "--nodetype=storage");
}

template <class C>
void withCommand(benchmark::State& state, const char* bin, const char* config, const char* hostRoot = "") {
  FakeEnv env(bin);
  hostfs::SetRoot(hostRoot);
  C c;
  c.SetUserLookup(root);
  if (orvcore::Error err = c.Init(config)) {
    hostfs::SetRoot("");
    return state.SkipWithError(err.message().c_str());
  }
  auto q = orvmetric::MakeMetricChan(10000);
  size_t records = 0;
  for (auto _ : state) {
    c.Read(orvcore::Duration(0), q);
    records += drain(q);
  }
  perRead(state, records);
  hostfs::SetRoot("");
}
void BM_LustreRead_WithCommand(benchmark::State& s) {
  withCommand<collectors::LustreCollector>(s, "lustrestat/bin", kLustreAll);
}
void BM_GpfsRead_WithCommand(benchmark::State& s) {
  withCommand<collectors::GpfsCollector>(s, "gpfs/bin", R"({"send_bandwidths": true, "send_total_values": true})");
}
void BM_BeegfsMetaRead_WithCommand(benchmark::State& s) {
  withCommand<collectors::BeegfsMetaCollector>(s, "beegfs/bin", R"({"exclude_filesystem": ["/mnt/scratch"]})",
                                               fixture("beegfs").c_str());
}

BENCHMARK(BM_LustreRead_Parse);
BENCHMARK(BM_GpfsRead_Parse);
BENCHMARK(BM_BeegfsMetaRead_Parse);
BENCHMARK(BM_BeegfsStorageRead_Parse);
BENCHMARK(BM_LustreRead_WithCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GpfsRead_WithCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BeegfsMetaRead_WithCommand)->Unit(benchmark::kMicrosecond);

}  // namespace
