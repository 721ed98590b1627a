// The allocation pattern of records: made on producer threads (collectors,
// receivers), handed through a 200-record queue to the router's thread,
// through another to the sink manager's thread, and dropped there. Each
// record holds its name, tags, meta and a field, so every record is several
// allocations besides its own block. Compared: the record pool (New) and a
// record made with the process's malloc (make_shared), with 1 and 4
// producers. Run the same binary under a general allocator to compare
// those (bench/compare/allocators.sh does, and measures the daemon too):
//
//   orv_bench --benchmark_filter=BM_RecordHandOver
//   LD_PRELOAD=libmimalloc.so.2 orv_bench --benchmark_filter=BM_RecordHandOver
//   LD_PRELOAD=libjemalloc.so.2 orv_bench --benchmark_filter=BM_RecordHandOver
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "pkg/orvMetric/metricChan.h"
#include "pkg/orvMetric/orvMetric.h"

namespace {

constexpr long kRecordsPerProducer = 20000;

orvmetric::OrvMetricPtr pooledRecord(const orvmetric::TagMap& tags, const orvmetric::MetaMap& meta,
                                     const orvmetric::FieldMap& fields, orvcore::Time t) {
  auto [m, err] = orvmetric::New("cpu_user", tags, meta, fields, t);
  return m;
}

// The record as New builds it, in a block of the general allocator.
orvmetric::OrvMetricPtr mallocRecord(const orvmetric::TagMap& tags, const orvmetric::MetaMap& meta,
                                     const orvmetric::FieldMap& fields, orvcore::Time t) {
  auto m = std::make_shared<orvmetric::OrvMetric>();
  m->SetName("cpu_user");
  m->Tags() = tags;
  m->Meta() = meta;
  m->Fields() = fields;
  m->SetTime(t);
  return m;
}

template <orvmetric::OrvMetricPtr (*Make)(const orvmetric::TagMap&, const orvmetric::MetaMap&,
                                          const orvmetric::FieldMap&, orvcore::Time)>
void BM_RecordHandOver(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto toRouter = orvmetric::MakeMetricChan(200);
    auto toSinks = orvmetric::MakeMetricChan(200);
    std::thread router([&] {
      orvmetric::OrvMetricPtr m;
      while (toRouter->Recv(m)) {
        m->Tags()["hostname"] = "node0042";
        toSinks->Send(std::move(m));
      }
      toSinks->Close();
    });
    long dropped = 0;
    std::thread sink([&] {
      orvmetric::OrvMetricPtr m;
      while (toSinks->Recv(m)) {
        m.reset();
        ++dropped;
      }
    });
    std::vector<std::thread> makers;
    for (int p = 0; p < producers; ++p) {
      makers.emplace_back([&, p] {
        orvmetric::TagMap tags{{"type", "hwthread"}, {"type-id", std::to_string(p)}};
        orvmetric::MetaMap meta{{"unit", "Percent"}, {"source", "CpustatCollector"}};
        orvmetric::FieldMap fields{{"value", orvmetric::FieldValue(42.125)}};
        const orvcore::Time t = orvcore::Now();
        for (long i = 0; i < kRecordsPerProducer; ++i) toRouter->Send(Make(tags, meta, fields, t));
      });
    }
    for (auto& t : makers) t.join();
    toRouter->Close();
    router.join();
    sink.join();
    if (dropped != producers * kRecordsPerProducer) state.SkipWithError("records lost in the hand-over");
  }
  state.SetItemsProcessed(state.iterations() * producers * kRecordsPerProducer);
}
BENCHMARK_TEMPLATE(BM_RecordHandOver, pooledRecord)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_RecordHandOver, mallocRecord)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
