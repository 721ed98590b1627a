// Cost of the Prometheus mapping of one record, and of taking one record
// into the remote-write sink's request (mapping, series lookup, protobuf
// messages), with the request encoded and handed over every 1000 records.

#include <benchmark/benchmark.h>

#include "pkg/orvLogger/orvLogger.h"
#include "pkg/prometheus/seriesMapping.h"
#include "sinks/prometheusSink.h"

namespace {

orvmetric::OrvMetricPtr record(int host, int64_t ns) {
  return orvmetric::New("cpu_load",
                        orvmetric::TagMap{{"hostname", "node" + std::to_string(host)}, {"type", "hwthread"},
                                          {"type-id", "17"}},
                        orvmetric::MetaMap{{"unit", "percent"}, {"source", "cpustat"}},
                        orvmetric::FieldMap{{"value", orvmetric::Value(12.625)}}, orvcore::FromUnixNano(ns))
      .value;
}

void BM_SeriesMapperMap(benchmark::State& state) {
  prometheus::SeriesMapper mapper;
  auto m = record(42, 1766372400123456789);
  for (auto _ : state) benchmark::DoNotOptimize(mapper.Map(*m).series.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeriesMapperMap);

void BM_PrometheusSinkWrite(benchmark::State& state) {
  // Nothing listens on port 1: sends fail on the engine's threads and the
  // buffer drops its oldest batches, which this measure does not see.
  orvlogger::Capture quiet;
  orvlogger::SetCapture(&quiet);
  auto [s, err] = sinks::PrometheusSink::New(
      "bench", R"({"url": "http://127.0.0.1:1/api/v1/write", "flush_delay": "1h", "batch_size": 1000,
                   "buffer_max_size": "4MiB"})");
  if (err) {
    orvlogger::SetCapture(nullptr);
    state.SkipWithError(err.message().c_str());
    return;
  }
  // 1000 distinct series, as a node's records of one interval.
  std::vector<orvmetric::OrvMetricPtr> recs;
  for (int i = 0; i < 1000; ++i) recs.push_back(record(i, 1766372400123456789 + i));
  size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->Write(recs[n % recs.size()]));
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  // Without Close: it would wait for the unreachable server; the
  // destructor gives the rest up at once.
  s.reset();
  orvlogger::SetCapture(nullptr);
}
BENCHMARK(BM_PrometheusSinkWrite);

}  // namespace
