// Router conditions run for every record and rule, so their evaluation must
// stay far below the cost of the record itself; unit texts repeat on every
// record and are read from a cache.

#include <benchmark/benchmark.h>

#include "pkg/orvExpr/orvExprLibrary.h"
#include "orvunits/orvUnits.h"
#include "pkg/orvMetric/orvMetric.h"

namespace {

orvmetric::OrvMetricPtr benchRecord() {
  return orvmetric::New("cpu_load", {{"type", "node"}, {"hostname", "node0042"}, {"cluster", "fritz"}},
                        {{"unit", "load"}}, {{"value", 0.75}}, orvcore::Now())
      .value;
}

void BM_EvalBoolCondition(benchmark::State& state) {
  auto m = benchRecord();
  const std::string cond = "name == 'cpu_load' && type == 'node'";
  for (auto _ : state) {
    auto [ok, err] = orvexpr::EvalBoolCondition(cond, orvexpr::MetricVariables(*m));
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_EvalBoolCondition);

// The same without the store's look-up, for a caller that keeps the program.
void BM_ProgramEvalBool(benchmark::State& state) {
  auto m = benchRecord();
  auto [prog, err] = orvexpr::Evaluable("name == 'cpu_load' && type == 'node'");
  for (auto _ : state) {
    auto [ok, e] = prog->EvalBool(orvexpr::MetricVariables(*m));
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ProgramEvalBool);

void BM_EvalFloat64Formula(benchmark::State& state) {
  std::map<std::string, double, std::less<>> vars{{"FLOPS_DP", 1.5e9}, {"time", 1.0}, {"PMC0", 7}};
  for (auto _ : state) {
    auto [v, err] = orvexpr::EvalFloat64Condition("1.0E-06*(FLOPS_DP*2+PMC0)/time", vars);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EvalFloat64Formula);

void BM_AggregateAvg32(benchmark::State& state) {
  orvexpr::ValueList l;
  for (int i = 0; i < 32; ++i) l.push_back(orvexpr::Value::Float64(i * 0.5));
  orvexpr::MapVariables vars;
  vars.Set("values", orvexpr::Value::List(std::move(l)));
  auto [prog, err] = orvexpr::Compile("avg(values)", orvexpr::StandardLanguage());
  for (auto _ : state) {
    auto [v, e] = prog->Eval(vars);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_AggregateAvg32);

void BM_NewUnitWarm(benchmark::State& state) {
  // The first call is made outside the loop so that the timed ones find the text already seen.
  orvunits::NewUnit("MB/s");
  for (auto _ : state) {
    orvunits::Unit u = orvunits::NewUnit("MB/s");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_NewUnitWarm);

void BM_PrepareUnitNormalize(benchmark::State& state) {
  auto m = benchRecord();
  m->AddMeta("unit", "MB/s");
  orvcore::FlatMap<std::string> change;
  for (auto _ : state) {
    orvunits::PrepareUnit(*m, true, change);
    benchmark::DoNotOptimize(m.get());
  }
}
BENCHMARK(BM_PrepareUnitNormalize);

}  // namespace
