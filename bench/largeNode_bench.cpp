// One collection cycle of the per-thread collectors (cpustat, cpufreq,
// schedstat) on a node of 1024 hardware threads: a generated tree of
// 4 sockets x 128 cores x 2 threads, /proc/stat, /proc/schedstat and the
// cpufreq files, read through hostfs. The counters move between cycles so
// that every reading computes real rates. The figure is the CPU time of the
// process for one cycle; each collector's share is reported too, and the
// topology's own reading apart (it runs once at start and on a reload).

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "collectors/cpufreqMetric.h"
#include "collectors/cpustatMetric.h"
#include "collectors/schedstatMetric.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvMetric/metricChan.h"
#include "pkg/orvTopology/orvTopology.h"
#include "../tests/support/sysfsTopology.h"

namespace {

constexpr int kSockets = 4, kCoresPerSocket = 128, kThreadsPerCore = 2;
// This works out to 4 * 128 * 2 = 1024. The per-thread loops in writeProc and LargeNode and the
// "online" range all derive from it, so changing a factor above resizes the whole tree
// consistently.
constexpr int kThreads = kSockets * kCoresPerSocket * kThreadsPerCore;

// Reads the CPU clock of the calling thread alone, so a difference of two readings leaves out
// waiting and any work done on other threads.
double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Replaces the whole file. An ofstream creates no parent directories, so they must exist before
// the call; the stream closes on return, so the next reader sees the full content.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::trunc);
  f << content;
}

// /proc/stat and /proc/schedstat for cycle n: every counter grows with n.
void writeProc(const std::string& root, long n) {
  std::string stat = "cpu  ";
  char line[256];
  // The per-thread lines below add c to the first counter and this total does not. Their sum is
  // therefore higher by a constant 523776 (0 + 1 + ... + 1023), which cancels out between cycles:
  // both sides grow by 1000 * 1024 per step of n.
  std::snprintf(line, sizeof line, "%ld %ld %ld %ld %ld 0 %ld 0 0 0\n", 1000 * n * kThreads, 10 * n * kThreads,
                300 * n * kThreads, 8000 * n * kThreads, 20 * n * kThreads, 5 * n * kThreads);
  stat += line;
  std::string sched = "version 15\ntimestamp " + std::to_string(4390129381 + n * 250) + "\n";
  for (int c = 0; c < kThreads; ++c) {
    std::snprintf(line, sizeof line, "cpu%d %ld %ld %ld %ld %ld 0 %ld 0 0 0\n", c, 1000 * n + c, 10 * n, 300 * n,
                  8000 * n, 20 * n, 5 * n);
    stat += line;
    // Each step of n adds the same amounts on every thread, 9000000 to the first of the three
    // counters; the offset c only keeps the threads' values apart.
    std::snprintf(line, sizeof line, "cpu%d 0 0 0 0 0 0 %ld %ld %ld\n", c, 8843120331876L + n * 9000000L + c,
                  1320044312L + n * 100000L, 31442210L + n * 1000L);
    sched += line;
    std::snprintf(line, sizeof line, "domain0 %s 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
                  "00000003");
    sched += line;
  }
  stat += "intr 0\nctxt " + std::to_string(n * 100000) + "\nbtime 1700000000\nprocesses 100\nprocs_running 1\n"
          "procs_blocked 0\nsoftirq 0\n";
  writeFile(root + "/proc/stat", stat);
  writeFile(root + "/proc/schedstat", sched);
}

struct LargeNode {
  // The tree has to be complete before SetRoot and Reload, because Reload takes the topology from
  // the new root. The former root is saved first so that the destructor can put it back.
  LargeNode() {
    // mkdtemp overwrites the X characters in place, hence a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/orv-largenode-XXXXXX";
    root = ::mkdtemp(tmpl);
    testsupport::WriteCpuTopology(root, {.sockets = kSockets,
                                         .coresPerSocket = kCoresPerSocket,
                                         .threadsPerCore = kThreadsPerCore,
                                         .curFreqKHz = 2400000});
    std::filesystem::create_directories(root + "/proc");
    std::string cpuinfo;
    for (int c = 0; c < kThreads; ++c)
      cpuinfo += "processor\t: " + std::to_string(c) + "\nmodel name\t: Large Node CPU\ncpu MHz\t\t: 2400.000\n\n";
    writeFile(root + "/proc/cpuinfo", cpuinfo);
    writeFile(root + "/sys/devices/system/cpu/online", "0-" + std::to_string(kThreads - 1) + "\n");
    writeProc(root, 1);
    previousRoot = hostfs::Root();
    hostfs::SetRoot(root);
    orvtopology::Reload();
  }
  // Restores the root and reloads before deleting, so the cached topology no longer stems from the
  // tree. The error_code overload keeps a failed removal from throwing out of the destructor.
  ~LargeNode() {
    hostfs::SetRoot(previousRoot);
    orvtopology::Reload();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root, previousRoot;
};

void BM_LargeNodeCycle(benchmark::State& state) {
  // Declared before the collectors, so it is destroyed after them and the tree outlives their use
  // of it.
  LargeNode node;
  collectors::CpustatCollector cpustat;
  collectors::CPUFreqCollector cpufreq;
  collectors::SchedstatCollector schedstat;
  collectors::MetricCollector* all[] = {&cpustat, &cpufreq, &schedstat};
  for (auto* c : all) {
    if (orvcore::Error err = c->Init("{}")) {
      state.SkipWithError((c->Name() + ": " + err.message()).c_str());
      return;
    }
  }
  auto q = orvmetric::MakeMetricChan(1 << 16);
  orvmetric::OrvMetricPtr m;
  double own[3] = {0, 0, 0};
  size_t records = 0;
  // The constructor wrote cycle 1, so the first timed reading already finds counters that have
  // moved on.
  long n = 2;
  for (auto _ : state) {
    state.PauseTiming();
    writeProc(node.root, n++);
    state.ResumeTiming();
    for (int i = 0; i < 3; ++i) {
      double t0 = threadCpuSeconds();
      all[i]->Read(orvcore::Duration(0), q);
      own[i] += threadCpuSeconds() - t0;
    }
    state.PauseTiming();
    while (q->TryRecv(m) == 1) ++records;
    // Lets go of the last record while the clock is stopped, so freeing it is not charged to the
    // next cycle.
    m.reset();
    state.ResumeTiming();
  }
  auto iters = static_cast<double>(state.iterations());
  state.counters["threads"] = kThreads;
  state.counters["records"] = static_cast<double>(records) / iters;
  // Seconds summed over the run become milliseconds per cycle: 0.5 s over 100 iterations gives 5
  // ms.
  for (int i = 0; i < 3; ++i) state.counters[all[i]->Name() + "_ms"] = own[i] / iters * 1e3;
  for (auto* c : all) c->Close();
}
BENCHMARK(BM_LargeNodeCycle)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_LargeNodeTopologyReload(benchmark::State& state) {
  LargeNode node;
  // The constructor has already loaded the topology once, so each timed call is a repeated reading
  // of an unchanged tree.
  for (auto _ : state) orvtopology::Reload();
  state.counters["threads"] = kThreads;
}
BENCHMARK(BM_LargeNodeTopologyReload)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
