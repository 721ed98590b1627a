#pragma once
// The system's expression language (the basic language plus the function
// library: sum, min, max, avg/mean, median, len, match and the topology
// functions) and the condition evaluators of the router and the metric
// formulas, with the process-wide store of compiled conditions.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"
#include "pkg/orvExpr/orvExpr.h"

namespace orvexpr {

// The full language with the function library. Built once on first use;
// read-only afterwards, so any thread may compile with it.
const orvexpr::Language& StandardLanguage();

// Router and formula preparation: every single quote becomes a double quote,
// then every "%" a backslash.
std::string PrepareCondition(std::string_view text);
// Aggregation-rule preparation: single quotes only ("%" reaches match).
std::string PrepareAggregation(std::string_view text);

// The compiled form of a router condition or formula from the process-wide
// store (keyed by the text as given, before preparation), compiling and
// storing it on first use. A text that does not compile is not stored, so
// the next call compiles it again and fails the same way. Look-ups and
// stores hold the store's lock; compilation runs outside it.
orvcore::Result<orvexpr::ProgramPtr> Evaluable(std::string_view condition);

// Evaluates a router condition (prepared and stored as above) with the
// variables and reads the result as a bool; false and the error on a
// compile or evaluation failure. For a record use orvexpr::MetricVariables:
//   auto [drop, err] = EvalBoolCondition(cond, orvexpr::MetricVariables(*m));
// Each thread keeps a small front of the store keyed by the condition text's
// address (confirmed by the text), so passing the same string object for
// every record skips the store's lock and hashing.
orvcore::Result<bool> EvalBoolCondition(std::string_view condition, const orvexpr::Variables& vars);

// The same for a formula, read as a 64-bit float; NaN and the compiler's
// error when the text does not compile, 0 and the error when the evaluation
// fails.
orvcore::Result<double> EvalFloat64Condition(std::string_view formula, const orvexpr::Variables& vars);
orvcore::Result<double> EvalFloat64Condition(std::string_view formula,
                                                   const std::map<std::string, double, std::less<>>& vars);

// Number of texts in the store (for tests and diagnostics).
size_t EvaluablesSize();

}  // namespace orvexpr
