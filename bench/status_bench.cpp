// The cost of a status request to the daemon: building the /metrics,
// /status and /health bodies for a typical node (20 collectors, 3 network
// sinks with their queues, 2 receivers, a dozen drop counters), and what a
// collector read and a sink's batch pay for reporting into their entries.
// The pages run on the status thread; the collectors' and sinks' threads
// only ever pay the per-read and per-batch figures.
//
// On the shared 15-core machine at a load of about 23 (RelWithDebInfo): the
// /metrics body about 31 us, /status 120 us, /health 2.2 us; a collector
// read's entry (start, end and its records) 59 ns, a sink's batch under
// 1 ns, a receiver's batch (two atomic additions) 5 ns. A collector's
// records are counted by the channels (one addition to a thread-local per
// value sent), which costs no measurable time per record.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/status.h"

namespace {

void typicalDaemon() {
  orvcore::ResetStatusForTest();
  orvcore::ResetDroppedCounts();
  const char* collectors[] = {"CpustatCollector", "MemstatCollector", "LoadavgCollector", "DiskstatCollector",
                              "NetstatCollector", "IbstatCollector", "CpufreqCollector", "NumastatsCollector",
                              "SchedstatCollector", "TempCollector", "IpmiCollector", "NfsCollector",
                              "IostatCollector", "LustreCollector", "GpfsCollector", "BeegfsCollector",
                              "TopProcsCollector", "SelfCollector", "RaplCollector", "NvidiaCollector"};
  for (const char* c : collectors) {
    auto e = orvcore::RegisterStatus(orvcore::StatusKind::kCollector, c);
    e->Begin();
    e->AddOut(40);
    e->End();
  }
  std::vector<orvcore::QueueFigures> queues;
  for (const char* s : {"InfluxSink(central)", "HttpSink(archive)", "NatsSink(bus)"}) {
    auto e = orvcore::RegisterStatus(orvcore::StatusKind::kSink, s);
    e->AddIn(123456);
    e->Error("Flush(): transport/tcp error: connection refused");
    orvcore::QueueFigures q;
    q.sink = s;
    q.recordsWaiting = 2000;
    q.bytesInMemory = 1 << 20;
    q.bufferMaxBytes = 64 << 20;
    q.recordsDelivered = 123000;
    q.lastDeliveryAgeSeconds = 1.5;
    q.lastSendAgeSeconds = 1.5;
    q.lastSendDurationSeconds = 0.004;
    q.lastSendResult = "delivered";
    queues.push_back(q);
    orvcore::CountDropped(s, "buffer full", 10);
    orvcore::CountDropped(s, "shutdown", 1);
    orvcore::CountDropped(s, "refused by server", 2);
  }
  for (const char* r : {"HttpReceiver(in)", "NatsReceiver(bus)"}) {
    auto e = orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, r);
    e->CountIn(5000);
    e->CountOut(5000);
  }
  orvcore::CountDropped("SinkManager", "shutdown", 3);
  orvcore::CountDropped("HttpReceiver(in)", "decode error", 4);
  orvcore::SetStatusQueueSource([queues] { return queues; });
}

void BM_StatusMetricsBody(benchmark::State& state) {
  typicalDaemon();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = orvcore::StatusMetrics();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusMetricsBody);

void BM_StatusJsonBody(benchmark::State& state) {
  typicalDaemon();
  for (auto _ : state) benchmark::DoNotOptimize(orvcore::StatusJson());
}
BENCHMARK(BM_StatusJsonBody);

void BM_StatusHealth(benchmark::State& state) {
  typicalDaemon();
  for (auto _ : state) benchmark::DoNotOptimize(orvcore::Health());
}
BENCHMARK(BM_StatusHealth);

// What one collector read pays: its entry's start and end.
void BM_StatusReadReport(benchmark::State& state) {
  typicalDaemon();
  auto e = orvcore::RegisterStatus(orvcore::StatusKind::kCollector, "CpustatCollector");
  for (auto _ : state) {
    e->Begin();
    e->End();
  }
}
BENCHMARK(BM_StatusReadReport);

// What the sink manager pays per batch and sink.
void BM_StatusBatchReport(benchmark::State& state) {
  typicalDaemon();
  auto e = orvcore::RegisterStatus(orvcore::StatusKind::kSink, "InfluxSink(central)");
  for (auto _ : state) {
    e->AddIn(64);
    e->AddOut(64);
  }
}
BENCHMARK(BM_StatusBatchReport);

// What a receiver pays per batch it hands over (its connections count into
// one entry, so the counts are atomic additions).
void BM_StatusReceiverBatchReport(benchmark::State& state) {
  typicalDaemon();
  auto e = orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, "HttpReceiver(in)");
  for (auto _ : state) {
    e->CountIn(64);
    e->CountOut(64);
  }
}
BENCHMARK(BM_StatusReceiverBatchReport);

}  // namespace
