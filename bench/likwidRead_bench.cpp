// One Read of the LIKWID collector against the fake library: 2 event sets
// on 16 hardware threads (2 sockets x 4 cores x 2), 10 formulas (9 event-set
// metrics and 1 global), all published, with the lock-file protocol on. The
// duration is 0, so the figure is everything but the measurement wait:
// hand-over to the dedicated thread, lock file and watcher, the counter
// steps, collecting the counts, evaluating the formulas and building and
// queueing the records. Process CPU time, since the work runs on the
// collector's own thread. The records are drained outside the timed part.

// Built only with the tests, which build the fake library.
#ifdef ORV_FAKE_LIKWID

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "collectors/likwidMetric.h"
#include "collectors/likwidTestUtil.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvMetric/metricChan.h"
#include "pkg/orvTopology/orvTopology.h"
#include "support/sysfsTopology.h"

namespace {

const char* kSets = R"json(
  "eventsets": [
    {"events": {"FIXC0": "INSTR_4", "FIXC1": "CORE_3", "FIXC2": "REF_2", "PMC0": "DP128_5", "PMC1": "DP_7", "PMC2": "DP256_2"},
     "metrics": [
       {"name": "ipc", "calc": "FIXC0/FIXC1", "type": "hwthread", "publish": true},
       {"name": "clock", "calc": "1.0E-06*(FIXC1/FIXC2)/inverseClock", "type": "hwthread", "unit": "MHz", "publish": true},
       {"name": "flops_dp", "calc": "1.0E-06*(PMC0*2.0+PMC1+PMC2*4.0)/time", "type": "hwthread", "unit": "MFLOP/s",
        "publish": true, "send_node_total_values": true},
       {"name": "vectorization", "calc": "100*(PMC0+PMC2)/(PMC0+PMC1+PMC2)", "type": "core", "publish": true,
        "send_core_total_values": true},
       {"name": "flops_sock", "calc": "1.0E-06*(PMC0*2.0+PMC1)/time", "type": "socket", "publish": true}]},
    {"events": {"MBOX0C0": "CAS_RD_64", "MBOX0C1": "CAS_WR_32", "PMC0": "SP128_3", "PMC1": "SP_9"},
     "metrics": [
       {"name": "mem_bw", "calc": "1.0E-06*(MBOX0C0+MBOX0C1)*64.0/time", "type": "socket", "unit": "MByte/s", "publish": true},
       {"name": "mem_rd", "calc": "1.0E-06*MBOX0C0*64.0/time", "type": "socket", "publish": true},
       {"name": "flops_sp", "calc": "1.0E-06*(PMC0*4.0+PMC1)/time", "type": "hwthread", "publish": true,
        "send_socket_total_values": true},
       {"name": "sp_share", "calc": "PMC1/(PMC0+PMC1)", "type": "hwthread", "publish": true}]}],
  "globalmetrics": [{"name": "flops_any", "calc": "flops_dp + flops_sp/2", "type": "hwthread", "publish": true}])json";

void BM_LikwidRead_2Sets16Threads10Formulas(benchmark::State& state) {
  char tmpl[] = "/tmp/orv-likwid-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string root = std::string(dir) + "/root", lockfile = std::string(dir) + "/likwid.lock";
  testsupport::WriteCpuTopology(root, {.sockets = 2, .coresPerSocket = 4, .threadsPerCore = 2});
  likwidtest::Put(testsupport::CpuDir(root, 0) + "/cpufreq/bios_limit", "2400000\n");
  likwidtest::Put(lockfile, "");
  hostfs::SetRoot(root);
  orvtopology::Reload();
  {
    likwidtest::Fake fake(ORV_FAKE_LIKWID);
    fake.setSocketFirst(0, 0);
    fake.setSocketFirst(1, 4);
    fake.setLog(0);  // the fake's own bookkeeping is not what is measured
    collectors::LikwidCollector c;
    orvcore::Error err = c.Init(std::string(R"({"liblikwid_path": ")") + ORV_FAKE_LIKWID + R"(", "lockfile_path": ")" +
                            lockfile + "\", " + kSets + "}");
    // The topology is cached now; the collector's own look at /proc runs on the real one, as in the daemon.
    hostfs::SetRoot("");
    if (err) {
      state.SkipWithError(err.message().c_str());
    } else {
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
      state.counters["records"] =
          benchmark::Counter(static_cast<double>(records) / static_cast<double>(state.iterations()));
      c.Close();
    }
  }
  orvtopology::Reload();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LikwidRead_2Sets16Threads10Formulas)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

#endif  // ORV_FAKE_LIKWID
