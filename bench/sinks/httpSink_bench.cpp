// Cost of taking one record into the HTTP sink's buffer (the encoding path
// the InfluxDB sink shares), with the buffer handed over every 1000 records.

#include <benchmark/benchmark.h>

#include "pkg/orvLogger/orvLogger.h"
#include "sinks/httpSink.h"

namespace {

void BM_HttpSinkWrite(benchmark::State& state) {
  // No attempt is ever made (max_retries 0), so a flush only copies and
  // empties the buffer, without network.
  auto [s, err] = sinks::HttpSink::New(
      "bench", R"({"url": "http://127.0.0.1:1/", "flush_delay": "1h", "max_retries": 0, "meta_as_tags": ["unit"]})");
  if (err) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  auto m = orvmetric::New("cpu_load",
                          orvmetric::TagMap{{"hostname", "node0042"}, {"type", "hwthread"}, {"type-id", "17"}},
                          orvmetric::MetaMap{{"unit", "percent"}, {"source", "cpustat"}},
                          orvmetric::FieldMap{{"value", orvmetric::Value(12.625)}}, orvcore::FromUnixNano(1766372400123456789))
               .value;
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->Write(m));
    if (++n % 1000 == 0) benchmark::DoNotOptimize(s->Flush());
  }
  state.SetItemsProcessed(state.iterations());
  // The last flush fails by design: keep its error entry out of the report.
  orvlogger::Capture quiet;
  orvlogger::SetCapture(&quiet);
  s->Close();
  orvlogger::SetCapture(nullptr);
}
BENCHMARK(BM_HttpSinkWrite);

}  // namespace
