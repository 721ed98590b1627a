/*
 * Runs expression texts through preparation, compilation and evaluation and compares the kind, the
 * text form or the exact error of the result. Aggregation functions are fed lists of different
 * kinds, and the topology functions read a processor layout written to a temporary tree. The
 * condition tests go through the calls that keep compiled programs in a shared store keyed by
 * text, so they measure growth against a size taken beforehand instead of an absolute count.
 */
#include "pkg/orvExpr/orvExprLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/orvMetric.h"
#include "pkg/orvTopology/orvTopology.h"
#include "support/harness.h"
#include "support/sysfsTopology.h"

using namespace orvexpr;
using orvexpr::Kind;
using orvexpr::Value;

namespace {

Value list(std::initializer_list<Value> v) { return Value::List(orvexpr::ValueList(v)); }

// With err set, kind and form are not looked at, so rows for errors may hold anything there. With
// form nullptr the kind alone is checked, as for getCpuListOfType('node').
struct Case {
  const char* text;
  Kind kind;
  const char* form;
  const char* err;  // exact error text, or nullptr
};

// Evaluates aggregation-rule texts (quotes prepared, "%" left for match).
void runTable(const std::vector<Case>& cases, const orvexpr::Variables& vars) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A compile error is fatal for the table: the errors expected in its rows are those of
    // evaluation. ASSERT leaves runTable at that row, so the rows after it do not run.
    auto [prog, cerr] = orvexpr::Compile(PrepareAggregation(c.text), StandardLanguage());
    ASSERT_FALSE(cerr) << cerr.message();
    auto [v, err] = prog->Eval(vars);
    if (c.err) {
      ASSERT_TRUE(err) << "result " << v.String();
      EXPECT_EQ(err.message(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    // Names are compared instead of the enum values so that a mismatch prints readable text.
    EXPECT_EQ(orvexpr::KindName(v.kind()), orvexpr::KindName(c.kind));
    if (c.form) {
      EXPECT_EQ(v.String(), c.form);
    }
  }
}

// The messages carry the name of the underlying function, not the one in the text: avg and mean
// both report 'average'.
const char* const kindsSum = "function 'sum' only on list of values (float64, float32, int, int32, int64)";
const char* const kindsAvg = "function 'average' only on list of values (float64, float32, int, int32, int64)";
const char* const kindsMedian = "function 'median' only on list of values (float64, float32, int, int32, int64)";
const char* const kindsMin = "function 'min' only on list of values (float64, float32, int, int32, int64)";
const char* const kindsMax = "function 'max' only on list of values (float64, float32, int, int32, int64)";
const char* const lenErr = "function 'len' can only be applied on arrays and strings";
// One message covers a wrong type, a missing or unusable id and a call without arguments.
const char* const typeErr = "no valid args type and type-id";

}  // namespace

TEST(AggregatorFunctionsTest, ListFunctions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  orvexpr::MapVariables v;
  v.Set("f64", list({Value::Float64(1.5), Value::Float64(2.5)}));
  v.Set("f32", list({Value::Float32(1.5f), Value::Float32(2.5f)}));
  v.Set("i64", list({Value::Int64(1), Value::Int64(2)}));
  // Not in order, so that min, max and median can't pass by taking the first, last or middle
  // element as given: the middle one is 1, the median 2.
  v.Set("ints", list({Value::Int(3), Value::Int(1), Value::Int(2)}));
  v.Set("i32", list({Value::Int32(2147483647), Value::Int32(1)}));
  // The row odd[0] must come after median(odd) in the table, as it shows that the list still
  // starts with 3 once the median was taken.
  v.Set("odd", list({Value::Float64(3), Value::Float64(1), Value::Float64(2)}));
  // For an even count the two middle elements are averaged in the kind of the list: (1+4)/2 stays
  // 2.5 here, whereas integers lose the fraction.
  v.Set("evenF", list({Value::Float64(4), Value::Float64(1)}));
  v.Set("evenI", list({Value::Int64(-1), Value::Int64(4)}));
  // NaN stands between two numbers, so the result can't depend on it being first or last. It makes
  // min and max NaN, while the median orders the list as 0, 1, NaN and gives 1.
  v.Set("nans", list({Value::Float64(1), Value::Float64(nan), Value::Float64(0)}));
  // The aggregates want one kind throughout the list; float64 and int are each accepted alone but
  // refused together.
  v.Set("mixed", list({Value::Float64(1), Value::Int(2)}));
  v.Set("bools", list({Value::Bool(true)}));
  v.Set("u64", list({Value::Uint64(1)}));
  v.Set("values", list({Value::Float64(1), Value::Float64(2), Value::Float64(3), Value::Float64(4), Value::Float64(5)}));
  // m has to stay in scope until runTable returns, because the records are made from its raw
  // pointer.
  auto [m, e] = orvmetric::New("x", {}, {}, {}, orvcore::Time());
  v.Set("metrics", list({Value::Record(m.get()), Value::Record(m.get())}));
  // len treats the two integer kinds differently: an Int is an error, an Int32 of the same value
  // gives 0.
  v.Set("i", Value::Int(5));
  v.Set("i32one", Value::Int32(5));
  // An empty list is reported like a call without arguments, not as a list of the wrong kind.
  v.Set("empty", Value::List({}));
  runTable(
      {
          {"sum(f64)", Kind::Float64, "4", nullptr},
          {"sum(f32)", Kind::Float32, "4", nullptr},
          {"sum(i64)", Kind::Int64, "3", nullptr},
          {"sum(ints)", Kind::Int, "6", nullptr},
          {"sum(i32)", Kind::Int32, "-2147483648", nullptr},  // added in 32 bits
          {"sum([1.5, 2.5])", Kind::Float64, "4", nullptr},
          {"sum(empty)", Kind::Null, nullptr, "sum function requires at least one argument"},
          {"sum()", Kind::Null, nullptr, "sum function requires at least one argument"},
          {"sum(mixed)", Kind::Null, nullptr, kindsSum},
          {"sum(u64)", Kind::Null, nullptr, kindsSum},
          {"sum(1)", Kind::Null, nullptr, kindsSum},
          {"min(ints)", Kind::Int, "1", nullptr},
          {"max(ints)", Kind::Int, "3", nullptr},
          {"min(f32)", Kind::Float32, "1.5", nullptr},
          {"max(nans)", Kind::Float64, "NaN", nullptr},
          {"min(nans)", Kind::Float64, "NaN", nullptr},
          {"min(empty)", Kind::Null, nullptr, "min function requires at least one argument"},
          {"max(bools)", Kind::Null, nullptr, kindsMax},
          {"min('a')", Kind::Null, nullptr, kindsMin},
          {"avg(i64)", Kind::Float64, "1.5", nullptr},
          {"mean(f32)", Kind::Float64, "2", nullptr},
          {"avg(values)", Kind::Float64, "3", nullptr},
          {"avg(empty)", Kind::Null, nullptr, "average function requires at least one argument"},
          {"mean(bools)", Kind::Null, nullptr, kindsAvg},
          {"median(odd)", Kind::Float64, "2", nullptr},
          {"median(ints)", Kind::Int, "2", nullptr},
          {"median(evenF)", Kind::Float64, "2.5", nullptr},
          {"median(evenI)", Kind::Int64, "1", nullptr},  // (−1+4)/2 truncated
          {"median(nans)", Kind::Float64, "1", nullptr},  // NaN sorts last
          {"median(empty)", Kind::Null, nullptr, "median function requires at least one argument"},
          {"median(metrics)", Kind::Null, nullptr, kindsMedian},
          {"odd[0]", Kind::Float64, "3", nullptr},  // median sorted a copy
          {"len('abc')", Kind::Int, "3", nullptr},
          {"len(values)", Kind::Int, "5", nullptr},
          {"len(metrics)", Kind::Int, "0", nullptr},
          {"len(bools)", Kind::Int, "0", nullptr},
          {"len(true)", Kind::Int, "0", nullptr},
          {"len(i32one)", Kind::Int, "0", nullptr},
          {"len(1)", Kind::Null, nullptr, lenErr},
          {"len(i)", Kind::Null, nullptr, lenErr},
          {"len()", Kind::Null, nullptr, lenErr},
          {"len(values) == 5 && sum(values) / len(values) == avg(values)", Kind::Bool, "true", nullptr},
      },
      v);
}

// "%d" reaches match unchanged and stands for \d in the pattern, while a backquoted text can hold
// the backslash itself. The pattern may match anywhere in the text unless it is anchored. An
// argument that is no text gives false without an error; a broken pattern or a missing argument is
// an error.
TEST(AggregatorFunctionsTest, Match) {
  orvexpr::MapVariables v;
  v.Set("name", Value::Text("cpu12"));
  runTable(
      {
          {"match('cpu%d+', 'cpu12')", Kind::Bool, "true", nullptr},
          {"match('^cpu%d+$', name)", Kind::Bool, "true", nullptr},
          {"match('gpu', name)", Kind::Bool, "false", nullptr},
          {"match(`^c\\w+`, name)", Kind::Bool, "true", nullptr},
          {"match(1, name)", Kind::Bool, "false", nullptr},
          {"match(name, 1)", Kind::Bool, "false", nullptr},
          {"match('(', name)", Kind::Bool, nullptr, "missing ): ("},
          {"match('a')", Kind::Bool, nullptr, "function 'match' requires a pattern and a text"},
      },
      v);
}

namespace {

// Gives a test a fixed processor layout instead of that of the machine it runs on. The root and
// the loaded topology are global, so both are set again in TearDown.
class TopologyFunctionsTest : public ::testing::Test {
 protected:
  // 2 sockets x 2 cores x 2 threads; cpu6 has two NUMA node links and cpu7
  // none.
  void SetUp() override {
    // This gives 8 threads, with 4 to 7 the second threads of the cores of 0 to 3: cpu5 shares
    // core 1 of socket 0 with cpu1.
    testsupport::WriteCpuTopology(
        dir.path(), {.sockets = 2, .coresPerSocket = 2, .threadsPerCore = 2, .numaNodesOf = {{6, {0, 1}}, {7, {}}}});
    // The root comes first, since Reload reads the topology from below it; the other order would
    // load the layout of the former root.
    hostfs::SetRoot(dir.path());
    orvtopology::Reload();
  }
  void TearDown() override {
    hostfs::SetRoot("");
    // Without this second reload the layout of the temporary tree would stay loaded for the tests
    // that follow.
    orvtopology::Reload();
    log.Stop();
  }
  // Members are destroyed after TearDown, so the tree still belongs to the fixture while the root
  // is moved away from it.
  harness::TempDir dir;
  harness::LogCapture log;
};

}  // namespace

TEST_F(TopologyFunctionsTest, ThreadLookupsAndLists) {
  // Socket 0 holds 0, 1, 4 and 5; core 1 of socket 0 holds 1 and 5.
  orvexpr::MapVariables v;
  // The ids are passed as variables because a number written in the text is not an Int:
  // getCpuCore(1) is refused, getCpuSocket(five) is accepted. The list functions do not refuse
  // such a number but return an empty list, as getSockCpuList(0) does.
  v.Set("zero", Value::Int(0));
  v.Set("one", Value::Int(1));
  v.Set("five", Value::Int(5));
  // An id that no thread has gives -1 instead of an error.
  v.Set("nothread", Value::Int(999));
  // getCpuNuma gives -1 for cpu7, and that -1 is a usable id for getNumaCpuList, which then
  // returns [6 7].
  v.Set("seven", Value::Int(7));
  // The hwthread type takes an Int64, an Int or a text of digits as its id, whereas getCpuNuma
  // refuses the same Int64.
  v.Set("i64", Value::Int64(7));
  const char* sock0 = "[0 1 4 5]";
  const char* sock1 = "[2 3 6 7]";
  // Threads 6 and 7 have NUMA domain -1.
  const char* numa1 = "[2 3]";
  // Calls can be nested: getCpuSocket(five) is 0, getSockCpuList then gives [0 1 4 5], and "five
  // in" that list is true. The type names differ from the functions, too: 'die' is refused by
  // getCpuListOfType although getDieCpuList exists.
  runTable(
      {
          {"getCpuCore(five)", Kind::Int, "1", nullptr},
          {"getCpuSocket(five)", Kind::Int, "0", nullptr},
          {"getCpuNuma(five)", Kind::Int, "0", nullptr},
          {"getCpuDie(five)", Kind::Int, "0", nullptr},
          {"getCpuCore(nothread)", Kind::Int, "-1", nullptr},
          {"getCpuCore(1)", Kind::Null, nullptr, "function 'getCpuCore' accepts only an 'int' cpuid"},
          {"getCpuNuma(i64)", Kind::Null, nullptr, "function 'getCpuNuma' accepts only an 'int' cpuid"},
          {"getCpuDie('1')", Kind::Null, nullptr, "function 'getCpuDie' accepts only an 'int' cpuid"},
          {"getCpuSocket(1.0)", Kind::Null, nullptr, "function 'getCpuSocket' accepts only an 'int' cpuid"},
          {"getSockCpuList(zero)", Kind::List, sock0, nullptr},
          {"getSockCpuList(one)", Kind::List, sock1, nullptr},
          {"getSockCpuList(0)", Kind::List, "[]", nullptr},
          {"getNumaCpuList(one)", Kind::List, numa1, nullptr},
          {"getNumaCpuList(getCpuNuma(seven))", Kind::List, "[6 7]", nullptr},
          {"getDieCpuList(zero)", Kind::List, sock0, nullptr},
          {"getCoreCpuList(one)", Kind::List, "[1 3 5 7]", nullptr},  // core numbers repeat per socket
          {"len(getCpuList())", Kind::Int, "8", nullptr},
          {"getCpuListOfType('node')", Kind::List, nullptr, nullptr},
          {"len(getCpuListOfType('node', 'ignored'))", Kind::Int, "8", nullptr},
          {"getCpuListOfType('socket', zero)", Kind::List, sock0, nullptr},
          {"getCpuListOfType('socket', 0)", Kind::List, "[]", nullptr},
          {"getCpuListOfType('numadomain', one)", Kind::List, numa1, nullptr},
          {"getCpuListOfType('core', one)", Kind::List, "[1 3 5 7]", nullptr},
          {"getCpuListOfType('hwthread', '3')", Kind::List, "[3]", nullptr},
          {"getCpuListOfType('hwthread', i64)", Kind::List, "[7]", nullptr},
          {"getCpuListOfType('hwthread', five)", Kind::List, "[5]", nullptr},
          {"getCpuListOfType('hwthread', 'x5')", Kind::Null, nullptr, typeErr},
          {"getCpuListOfType('hwthread', 5)", Kind::Null, nullptr, typeErr},
          {"getCpuListOfType('die', zero)", Kind::Null, nullptr, typeErr},
          {"getCpuListOfType(1, zero)", Kind::Null, nullptr, typeErr},
          {"getCpuListOfType('socket')", Kind::Null, nullptr, typeErr},
          {"getCpuListOfType()", Kind::Null, nullptr, typeErr},
          {"five in getSockCpuList(getCpuSocket(five))", Kind::Bool, "true", nullptr},
          {"five in getSockCpuList(one)", Kind::Bool, "false", nullptr},
      },
      v);
}

TEST(ConditionsTest, EvalBoolConditionStoresCompiledForms) {
  auto [m, e] = orvmetric::New("cpu_load", {{"type", "node"}}, {}, {{"value", 2.0}}, orvcore::Time());
  orvexpr::MetricVariables vars(*m);
  // The comment inside the text makes it a key that the other conditions of this test don't share,
  // so that the first evaluation must add exactly one program.
  const std::string cond = "name == 'cpu_load' /* stored */";
  size_t before = EvaluablesSize();
  auto [b, err] = EvalBoolCondition(cond, vars);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(b);
  EXPECT_EQ(EvaluablesSize(), before + 1);
  // The names bound above can't be bound again, so later results are assigned through std::tie,
  // which needs the pair that AsPair makes.
  std::tie(b, err) = orvcore::AsPair(EvalBoolCondition(cond, vars));
  EXPECT_TRUE(b);
  EXPECT_EQ(EvaluablesSize(), before + 1);
  // The stored form is keyed by the text as given.
  auto [p1, e1] = Evaluable(cond);
  auto [p2, e2] = Evaluable(cond);
  // Comparing addresses shows that the second call got the stored program and not an equal one
  // compiled anew.
  EXPECT_EQ(p1.get(), p2.get());

  // A text that does not compile: false, an error, nothing stored.
  size_t n = EvaluablesSize();
  // The size is taken again just before, because a failed text must leave the store as it was.
  std::tie(b, err) = orvcore::AsPair(EvalBoolCondition("name == ", vars));
  EXPECT_FALSE(b);
  EXPECT_TRUE(err);
  EXPECT_EQ(EvaluablesSize(), n);

  // ok means that no error is returned. A condition that fails still has the result false, so a
  // caller that looks at the value alone takes it as not met.
  struct C {
    const char* cond;
    bool ok;
    bool result;
  };
  // Results that are no bool are converted: a number is true unless it is 0, and a text must spell
  // a bool, in capitals too. In '^cpu%%w+$' the pattern becomes ^cpu\w+$, and \w+ covers "_load"
  // because the underscore counts as a word character.
  const C cases[] = {
      {"nosuchtag == 'x'", false, false},  // unknown variable
      {"value", true, true},               // the number 2
      {"value - 2", true, false},
      {"'yes'", false, false},             // a text that is no bool
      {"'TRUE'", true, true},
      {"type == 'node' && value > 1", true, true},
      {"name =~ '^cpu%%w+$'", true, true},  // "%%" is one backslash in the text
      {"name =~ 'cpu%d'", false, false},    // "%d" is no escape of a text
      {"metric.HasTag('type') && !metric.HasTag('type-id')", true, true},
      {"match('cpu%d', name)", false, false},
  };
  for (const auto& c : cases) {
    auto [r, er] = EvalBoolCondition(c.cond, vars);
    EXPECT_EQ(!er, c.ok) << c.cond << ": " << er.message();
    EXPECT_EQ(r, c.result) << c.cond;
  }
}

TEST(ConditionsTest, EvalFloat64Condition) {
  // With these values a * 2 + b is 1.5 * 2 + 1 = 4.
  std::map<std::string, double, std::less<>> vars{{"a", 1.5}, {"b", 1}, {"zero", 0}};
  auto [v, err] = EvalFloat64Condition("a * 2 + b", vars);
  EXPECT_FALSE(err);
  EXPECT_EQ(v, 4.0);
  // Division by zero follows floating-point rules: 2.5e-6 / 0 is infinity and no error, so a
  // caller has to test for it separately.
  std::tie(v, err) = orvcore::AsPair(EvalFloat64Condition("1.0E-6 * (a + b) / zero", vars));
  EXPECT_FALSE(err);
  EXPECT_TRUE(std::isinf(v));
  std::tie(v, err) = orvcore::AsPair(EvalFloat64Condition("a *", vars));
  EXPECT_TRUE(err);
  // A text that does not compile gives NaN along with the error, not 0, which could pass for a
  // real figure.
  EXPECT_TRUE(std::isnan(v));
  // This text compiles; the error comes from the evaluation, when c is not found among the
  // variables.
  std::tie(v, err) = orvcore::AsPair(EvalFloat64Condition("a * c", vars));
  EXPECT_TRUE(err);
  EXPECT_EQ(err.message(), "unknown parameter c");
  std::tie(v, err) = orvcore::AsPair(EvalFloat64Condition("a > b", vars));
  EXPECT_TRUE(err);  // a bool is no number
}

TEST(ConditionsTest, Preparation) {
  // Both preparations turn single quotes into double ones, but this one also rewrites the percent
  // sign: "%%" becomes two backslashes, which a quoted text reads as one, and "%d" becomes \d.
  EXPECT_EQ(PrepareCondition("name == 'a%%b' && x =~ '%d'"), "name == \"a\\\\b\" && x =~ \"\\d\"");
  // Here "%d" is left alone, since match translates it when it runs.
  EXPECT_EQ(PrepareAggregation("match('cpu%d+', name)"), "match(\"cpu%d+\", name)");
}
