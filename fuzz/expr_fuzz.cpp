// libFuzzer target for the expression compiler and evaluator: any input must
// give a program or an error, and evaluating a program must give a value or
// an error, never a crash or a hang.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/orvExpr/orvExprLibrary.h"
#include "pkg/orvMetric/orvMetric.h"

namespace {

const orvmetric::OrvMetric& record() {
  static auto m = orvmetric::New("cpu_load", {{"type", "hwthread"}, {"type-id", "3"}, {"hostname", "n1"}},
                                 {{"unit", "%"}}, {{"value", 0.5}}, orvcore::FromUnix(1600000000))
                      .value;
  return *m;
}

const orvexpr::MapVariables& vars() {
  static const orvexpr::MapVariables* v = [] {
    auto* mv = new orvexpr::MapVariables();
    mv->Set("metric", orvexpr::Value::Record(&record()));
    mv->Set("values", orvexpr::Value::List({orvexpr::Value::Float64(1), orvexpr::Value::Float64(2)}));
    mv->Set("ivalues", orvexpr::Value::List({orvexpr::Value::Int64(3), orvexpr::Value::Int64(-4)}));
    mv->Set("metrics", orvexpr::Value::List({orvexpr::Value::Record(&record())}));
    mv->Set("cpu", orvexpr::Value::Int(1));
    mv->Set("name", orvexpr::Value::Text("cpu_load"));
    return mv;
  }();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The aggregation engine's path: compile once, evaluate.
  auto [prog, err] = orvexpr::Compile(orvexpr::PrepareAggregation(text), orvexpr::StandardLanguage());
  if (prog) {
    auto [v, e] = prog->Eval(vars());
    (void)v.String();
    (void)prog->EvalBool(orvexpr::MetricVariables(record()));
    (void)prog->EvalFloat64(vars());
  }
  // The router's path through the store; only short texts, so the store
  // does not grow without bound during a long run.
  if (size < 8) (void)orvexpr::EvalBoolCondition(text, orvexpr::MetricVariables(record()));
  return 0;
}
