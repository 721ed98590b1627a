// Building a typical record and encoding it as line protocol: the work every
// collector and the stdout sink do per record.
#include <benchmark/benchmark.h>

#include "pkg/lineprotocol/recordLine.h"
#include "pkg/orvMetric/orvMetric.h"

namespace {

// Times one record's way from maps to text in three variants. Two build a new record in each pass,
// from maps and a timestamp prepared before the loop, and append its line to one reused string.
// The third builds its record once and times the encoding alone, into a new string each pass.
void BM_NewAndToLineProtocol(benchmark::State& state) {
  orvmetric::TagMap tags{{"type", "hwthread"}, {"type-id", "12"}, {"hostname", "node0042"}};
  orvmetric::MetaMap meta{{"unit", "Percent"}, {"source", "CpustatCollector"}};
  orvmetric::FieldMap fields{{"value", orvmetric::FieldValue(42.125)}};
  orvmetric::MetaAsTags none;
  std::string out;
  orvcore::Time t = orvcore::Now();
  for (auto _ : state) {
    auto [m, err] = orvmetric::New("cpu_user", tags, meta, fields, t);
    // Clearing keeps the string's capacity, so once the buffer has grown to one line, later passes
    // measure encoding rather than buffer growth.
    out.clear();
    (void)lineprotocol::AppendRecordLine(out, *m, none);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewAndToLineProtocol);

// The same with the meta map shared by all records (NewWithSharedMeta), as
// a producer with fixed meta builds them.
void BM_NewSharedMetaAndToLineProtocol(benchmark::State& state) {
  orvmetric::TagMap tags{{"type", "hwthread"}, {"type-id", "12"}, {"hostname", "node0042"}};
  // Made once outside the timed loop, and const because all records of the run point to this one
  // map.
  auto meta = std::make_shared<const orvmetric::MetaMap>(
      orvmetric::MetaMap{{"unit", "Percent"}, {"source", "CpustatCollector"}});
  orvmetric::FieldMap fields{{"value", orvmetric::FieldValue(42.125)}};
  orvmetric::MetaAsTags none;
  std::string out;
  orvcore::Time t = orvcore::Now();
  for (auto _ : state) {
    auto [m, err] = orvmetric::NewWithSharedMeta("cpu_user", tags, meta, fields, t);
    out.clear();
    (void)lineprotocol::AppendRecordLine(out, *m, none);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewSharedMetaAndToLineProtocol);

void BM_ToLineProtocolString(benchmark::State& state) {
  orvmetric::TagMap tags{{"type", "hwthread"}, {"type-id", "12"}, {"hostname", "node0042"}};
  orvmetric::FieldMap fields{{"value", orvmetric::FieldValue(42.125)}};
  // Built before the loop, so the figure holds no cost of making records; its meta map is empty.
  auto [m, err] = orvmetric::New("cpu_user", tags, {}, fields, orvcore::Now());
  orvmetric::MetaAsTags none;
  for (auto _ : state) {
    std::string s = lineprotocol::RecordLine(*m, none);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToLineProtocolString);

}  // namespace
