/*
 * Runs expression texts through Compile and Eval and compares the kind and text form of each
 * result, or a part of the error text, with what a table row expects. runTable is the common path:
 * it compiles a row against the one shared Language, evaluates the program with the given
 * variables and checks the outcome. The variables come either from a hand-filled map or from a
 * metric record. The remaining tests call Compile, Eval, ToBool, ToFloat64 and the field
 * conversions directly, to check refusals, size limits, how results are read and who owns the text
 * in them.
 */
#include "pkg/orvExpr/orvExpr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pkg/orvMetric/orvMetric.h"

using namespace orvexpr;

namespace {

// The function-local static is built on the first call and reused by later ones, so the tests here
// compile against the same Language object, passed by reference.
const Language& lang() {
  static const Language l;
  return l;
}

MapVariables tableVars() {
  MapVariables v;
  v.Set("i", Value::Int(3));
  v.Set("i64", Value::Int64(5));
  v.Set("f32", Value::Float32(1.5f));
  v.Set("s", Value::Text("abc"));
  v.Set("n", Value::Text("42"));
  v.Set("b", Value::Bool(true));
  v.Set("zero", Value::Float64(0));
  v.Set("empty", Value::Text(""));
  // The elements are of kind Int, the kind of variable "i". Number literals in an expression are
  // Float64, so "i in l" holds while "3 in l" does not: membership compares the kind too, unlike
  // "i == 3", which is true.
  v.Set("l", Value::List({Value::Int(1), Value::Int(2), Value::Int(3)}));
  // The counterpart of "l" with Float64 elements. It contains the number 3, yet "i in fl" is false
  // because "i" is an Int.
  v.Set("fl", Value::List({Value::Float64(1), Value::Float64(3)}));
  ValueMap m;
  m.set("a", Value::Int(1));
  m.set("b", Value::Text("x"));
  v.Set("m", Value::Map(std::move(m)));
  return v;
}

// One row of a table. When err is set, neither kind nor form is looked at, so such rows carry any
// kind as a filler.
struct Case {
  const char* text;
  Kind kind;         // expected kind of the result (ignored when err is set)
  const char* form;  // expected default text form, or nullptr
  const char* err;   // part of the expected error text, or nullptr
};

// Checks each row in turn. An ASSERT that fails returns from this helper alone, so the rest of the
// table is skipped while the calling test goes on after the call. SCOPED_TRACE adds the row's text
// to a failure message.
void runTable(const std::vector<Case>& cases, const Variables& vars) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [prog, cerr] = Compile(c.text, lang());
    // Compile and Eval errors end up in the same variable, so a row with err passes whichever of
    // the two steps refused the text. CompileErrors is the test that pins down refusals by Compile
    // itself.
    orvcore::Error err = cerr;
    Value v;
    // Evaluation must be skipped after a compile error, since prog is null then.
    if (!err) std::tie(v, err) = orvcore::AsPair(prog->Eval(vars));
    if (c.err) {
      ASSERT_TRUE(err) << "result " << v.String();
      EXPECT_NE(err.message().find(c.err), std::string::npos) << err.message();
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    // Comparing names instead of enum values makes a failure print readable kinds.
    EXPECT_EQ(KindName(v.kind()), KindName(c.kind));
    // A null form leaves the text unchecked, for results where only the kind is of interest, such
    // as a time stamp.
    if (c.form) {
      EXPECT_EQ(v.String(), c.form);
    }
  }
}

}  // namespace

// Many rows are chosen so that a wrong binding strength gives another number. "2 ** 3 ** 2" groups
// from the right: 2 ** 9 = 512, not 8 ** 2 = 64. "-2 ** 2" is 4 because the sign binds tighter
// than the power. "1 + 1 << 2" is 2 << 2 = 8, and "1 << 2 * 2" is 1 << 4 = 16. "1 | 2 == 3" is
// true because the bitwise operator goes first, giving 3 == 3; this differs from C.
TEST(ExprTest, OperatorFamiliesAndPrecedence) {
  // Arithmetic yields Float64 whatever kinds went in, so "i + i64" is expected as F. Selecting an
  // element keeps the stored kind instead: "l[0]" is an Int, while an element of a list literal is
  // Float64.
  const Kind F = Kind::Float64, B = Kind::Bool, S = Kind::String;
  runTable(
      {
          // arithmetic on numbers, every kind taken as a 64-bit float
          {"1 + 2 * 3", F, "7", nullptr},
          {"(1 + 2) * 3", F, "9", nullptr},
          {"1 - 2 - 3", F, "-4", nullptr},
          {"2 ** 3 ** 2", F, "512", nullptr},
          {"2 * 3 ** 2", F, "18", nullptr},
          {"-2 ** 2", F, "4", nullptr},
          {"7 % 3", F, "1", nullptr},
          {"10 / 4", F, "2.5", nullptr},
          {"1 / 0 > 1e308", B, "true", nullptr},
          {"i + i64", F, "8", nullptr},
          {"f32 * 2", F, "3", nullptr},
          {"n - 2", F, "40", nullptr},
          {"1.5e3 + .5", F, "1500.5", nullptr},
          {"s - 1", F, nullptr, "invalid operation"},
          {"-s", F, nullptr, "invalid operation"},
          // bitwise operators on numbers taken as integers, and their strengths
          {"5 & 3", F, "1", nullptr},
          {"5 ^ 3", F, "6", nullptr},
          {"5 | 3", F, "7", nullptr},
          {"~0", F, "-1", nullptr},
          {"1 | 2 == 3", B, "true", nullptr},
          {"1 + 1 << 2", F, "8", nullptr},
          {"1 << 2 * 2", F, "16", nullptr},
          {"1 << 70", F, "0", nullptr},
          {"-8 >> 1", F, "-4", nullptr},
          {"2.9 & 3", F, "2", nullptr},
          // comparison on numbers, texts, numeric texts
          {"3 > 2", B, "true", nullptr},
          {"3 >= 3 && 2 <= 1", B, "false", nullptr},
          {"\"abc\" < \"abd\"", B, "true", nullptr},
          {"n > 40", B, "true", nullptr},
          {"s > 1", B, nullptr, "invalid operation"},
          {"l < 1", B, nullptr, "invalid operation"},
          // texts
          {"\"a\" + \"b\"", S, "ab", nullptr},
          {"s + 1", S, "abc1", nullptr},
          {"s =~ \"^a.c$\"", B, "true", nullptr},
          {"s !~ \"b\"", B, "false", nullptr},
          {"s =~ \"(\"", B, nullptr, "missing )"},
          {"s =~ s", B, "true", nullptr},
          {"1 =~ \"a\"", B, nullptr, "invalid operation"},
          // booleans and short-circuit evaluation
          {"true && false", B, "false", nullptr},
          {"true || nosuch", B, "true", nullptr},
          {"false && nosuch", B, "false", nullptr},
          {"false && date(1)", B, "false", nullptr},
          {"nosuch && false", B, nullptr, "unknown parameter nosuch"},
          {"true && nosuch", B, nullptr, "unknown parameter nosuch"},
          {"!b", B, "false", nullptr},
          {"!s", B, nullptr, "as bool"},
          {"\"TRUE\" && 1", B, "true", nullptr},
          {"false || 2 > 1 && 1 > 2", B, "false", nullptr},
          {"true || true && false", B, "true", nullptr},
          // equality on any values
          {"1 == 1.0", B, "true", nullptr},
          {"i == 3", B, "true", nullptr},
          {"i64 == i", B, "false", nullptr},
          {"s == \"abc\"", B, "true", nullptr},
          {"[1, 2] == [1, 2]", B, "true", nullptr},
          {"1 == \"1\"", B, "false", nullptr},
          {"b != false", B, "true", nullptr},
          // "??": missing or zero left side
          {"nosuch ?? 5", F, "5", nullptr},
          {"zero ?? 7", F, "7", nullptr},
          {"empty ?? \"d\"", S, "d", nullptr},
          {"s ?? \"d\"", S, "abc", nullptr},
          {"m.zz ?? 1", F, "1", nullptr},
          {"l[7] ?? 1", F, "1", nullptr},
          {"sum(1) ?? 1", F, nullptr, "unknown function"},
          {"1 || 0 ?? 2", B, "true", nullptr},
          // conditional
          {"b ? 1 : 2", F, "1", nullptr},
          {"zero ? 1 : 2", F, "2", nullptr},
          {"true ? 1 : nosuch", F, "1", nullptr},
          {"false ? 1 : true ? 2 : 3", F, "2", nullptr},
          {"s ? 1 : 2", F, nullptr, "as bool"},
          // "in"
          {"\"b\" in s", B, "true", nullptr},
          {"i in l", B, "true", nullptr},
          {"i in \"1234\"", B, "true", nullptr},
          {"3 in l", B, "false", nullptr},
          {"i in fl", B, "false", nullptr},
          {"s in l", B, "false", nullptr},
          {"i64 in \"5\"", B, "false", nullptr},
          // lists, objects, selection
          {"[1, \"a\", true]", Kind::List, "[1 a true]", nullptr},
          {"[]", Kind::List, "[]", nullptr},
          {"l[0]", Kind::Int, "1", nullptr},
          {"l[1.5]", F, nullptr, "out of range"},
          {"l[3]", F, nullptr, "out of range"},
          {"l[\"a\"]", F, nullptr, "index must be a number"},
          {"m.a", Kind::Int, "1", nullptr},
          {"m[\"b\"]", S, "x", nullptr},
          {"m.zz", S, nullptr, "unknown parameter zz"},
          {"s.x", S, nullptr, "cannot select"},
          {"{\"k\": 1, \"j\": [1, 2]}.j[1]", F, "2", nullptr},
          {"{\"k\": 1}", Kind::Map, "map[k:1]", nullptr},
          {"{1: 2}", Kind::Map, nullptr, "object key must be a string"},
          // literals and comments
          {"1 /* a comment */ + // to the end\n 2", F, "3", nullptr},
          {"`a\\d`", S, "a\\d", nullptr},
          {"\"a\\tb\\x41\\u00e9\"", S, "a\tbA\xc3\xa9", nullptr},
          {"'x'", S, "x", nullptr},
          {"true", B, "true", nullptr},
          // date
          {"date(\"2020-01-02\") < date(\"2020-01-03 00:00\")", B, "true", nullptr},
          {"date(\"2020-01-02T03:04:05Z\") == date(\"2020-01-02T04:04:05+01:00\")", B, "true", nullptr},
          {"date(\"2020-01-02T03:04:05.5Z\") > date(\"2020-01-02T03:04:05Z\")", B, "true", nullptr},
          {"date(\"yesterday\")", B, nullptr, "could not parse"},
          {"date(1)", B, nullptr, "date()"},
          {"date(\"0212-01-02\")", B, nullptr, "could not parse"},  // beyond the time stamps' range
          {"date(\"2020-13-01\")", B, nullptr, "could not parse"},
      },
      tableVars());
}

// Each text must be refused by Compile already, before any variables are known.
TEST(ExprTest, CompileErrors) {
  // Some rows fail for less obvious reasons. Single quotes hold exactly one character, so both
  // "''" and "'xy'" are refused while "'x'" in the operator table is fine. "in" is reserved and
  // cannot be a name. A double-quoted text may not span a raw line break. The pattern in "s =~
  // \"[\"" is a literal, so it is checked at compile time, without a value for "s".
  const char* bad[] = {"",          "   ",       "1 +",      "(1",       "1 2",        "a.",      "a[1",
                       "[1, 2",     "{\"a\" 1}", "foo(1)",   "\"abc",    "\"a\\d\"",   "'xy'",    "''",
                       "1 ? 2",     "/* open",   "in",       "1 in",     "@",          "1..2",    "2x",
                       "\"\\u12\"", "\"\\400\"", "a ? : b",  ")",        "\"a\nb\"",   "s =~ \"[\"", "f(,)"};
  for (const char* t : bad) {
    auto [prog, err] = Compile(t, lang());
    EXPECT_TRUE(err) << t;
    // A failed compile hands back no program; runTable counts on this when it skips Eval.
    EXPECT_EQ(prog, nullptr) << t;
  }
}

// Input that nests or grows without bound must end in an ordinary error instead of using up the
// stack. Brackets, repeated signs and long operator chains are tried separately because each nests
// in its own way.
TEST(ExprTest, DeepAndLongInputIsAnErrorNotACrash) {
  std::string deep(5000, '(');
  deep += "1";
  deep += std::string(5000, ')');
  EXPECT_TRUE(Compile(deep, lang()).err);
  std::string neg(5000, '-');
  neg += "1";
  EXPECT_TRUE(Compile(neg, lang()).err);
  // The chain has no brackets, but each "+1" takes the whole sum before it as its left operand, so
  // 5000 of them count as deep nesting too.
  std::string chain = "1";
  for (int i = 0; i < 5000; ++i) chain += "+1";
  auto [p, e] = Compile(chain, lang());
  EXPECT_NE(e.message().find("too deeply nested"), std::string::npos) << e.message();
  // Blanks count towards the length limit. Without it this text would simply compile as "1".
  EXPECT_TRUE(Compile(std::string(MaxTextLength + 1, ' ') + "1", lang()).err);
  // Moderate nesting and chains stay fine.
  std::string ok(50, '(');
  ok += "1";
  ok += std::string(50, ')');
  // The nested 1 plus 300 additions gives the expected 301, so both the 50 brackets and the chain
  // stay below the limit.
  for (int i = 0; i < 300; ++i) ok += "+1";
  auto [prog, err] = Compile(ok, lang());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(prog->Eval(MapVariables()).value.String(), "301");
}

// ToBool accepts booleans, numbers and texts that read as either; ToFloat64 accepts numbers and
// numeric texts but refuses a boolean. The two are therefore not mirror images.
TEST(ExprTest, ResultReadings) {
  struct R {
    Value v;
    bool ok;
    bool b;
  };
  // Texts are matched strictly: "TRUE" and "true" are read, "True" is not, and " 1" fails because
  // blanks are not trimmed. "0.0" goes through its number and reads as false, "3" as true.
  const R bools[] = {
      {Value::Bool(true), true, true},     {Value::Float64(2), true, true},     {Value::Float64(0), true, false},
      {Value::Int32(-1), true, true},      {Value::Uint64(0), true, false},     {Value::Text("true"), true, true},
      {Value::Text("TRUE"), true, true},   {Value::Text("FALSE"), true, false}, {Value::Text("0.0"), true, false},
      {Value::Text("3"), true, true},      {Value::Text("yes"), false, false},  {Value::Text("True"), false, false},
      {Value::Text(" 1"), false, false},   {Value::List({}), false, false},     {Value(), false, false},
  };
  for (const auto& r : bools) {
    auto [b, err] = ToBool(r.v);
    EXPECT_EQ(!err, r.ok) << r.v.String();
    // This is compared for refused values too, so a failing ToBool has to return false along with
    // its error.
    EXPECT_EQ(b, r.b) << r.v.String();
  }
  EXPECT_EQ(ToFloat64(Value::Text("1.5")).value, 1.5);
  EXPECT_EQ(ToFloat64(Value::Int32(3)).value, 3.0);
  EXPECT_EQ(ToFloat64(Value::Float32(0.5f)).value, 0.5);
  EXPECT_EQ(ToFloat64(Value::Uint(7)).value, 7.0);
  EXPECT_TRUE(ToFloat64(Value::Bool(true)).err);
  // The whole text must be a number; a valid start such as "1.5" is not enough.
  EXPECT_TRUE(ToFloat64(Value::Text("1.5x")).err);
}

// Tags, meta and fields of a record are plain names in an expression, and "metric" gives access to
// its reading operations.
TEST(ExprTest, RecordVariablesAndOperations) {
  auto [m, e] = orvmetric::New("cpu_load", {{"type", "node"}, {"type-id", "0"}, {"hostname", "h1"}},
                               {{"unit", "%"}}, {{"value", 0.5}}, orvcore::FromUnix(1600000000));
  ASSERT_FALSE(e);
  MetricVariables vars(*m);
  const Kind B = Kind::Bool, S = Kind::String;
  runTable(
      {
          {"name == \"cpu_load\" && type == \"node\"", B, "true", nullptr},
          {"value > 0.4", B, "true", nullptr},
          {"unit", S, "%", nullptr},
          {"metric.Name()", S, "cpu_load", nullptr},
          {"metric.HasTag(\"type\")", B, "true", nullptr},
          {"metric.HasMeta(\"nope\")", B, "false", nullptr},
          {"metric.GetTag(\"type\")", Kind::List, "[node true]", nullptr},
          {"metric.GetTag(\"nope\")[1]", B, "false", nullptr},
          {"metric.GetField(\"value\")[0]", Kind::Float64, "0.5", nullptr},
          {"metric.Tags().hostname", S, "h1", nullptr},
          {"metric[\"Name\"]()", S, "cpu_load", nullptr},
          {"metric.Time() == timestamp", B, "true", nullptr},
          {"timestamp > date(\"2000-01-01\")", B, "true", nullptr},
          {"metric.Name", Kind::Method, "func", nullptr},
          {"metric.SetName(\"x\")", S, nullptr, "no operation SetName"},
          {"metric.HasTag(1)", B, nullptr, "one string argument"},
          {"metric.Name(1)", B, nullptr, "no arguments"},
          {"name()", B, nullptr, "unknown function"},
          {"stype == \"x\"", B, nullptr, "unknown parameter stype"},
          {"(stype ?? \"none\") == \"none\"", B, "true", nullptr},
      },
      vars);
}

TEST(ExprTest, RecordVariablesPrecedence) {
  // A later source of the parameter map replaces an earlier one: fields over
  // meta over tags over the record's name.
  auto [m, e] = orvmetric::New("rec", {{"name", "tagname"}, {"k", "tag"}, {"j", "tag"}}, {{"k", "meta"}},
                               {{"j", 1.0}, {"timestamp", 2.0}}, orvcore::Time());
  MetricVariables vars(*m);
  // "name" shows the tag, not "rec"; "k" shows the meta value over the tag; "j" shows the field
  // 1.0 over the tag. "timestamp" is the exception to fields winning: the field of that name holds
  // 2.0, yet the result is still of kind Time.
  runTable({{"name", Kind::String, "tagname", nullptr},
            {"k", Kind::String, "meta", nullptr},
            {"j", Kind::Float64, "1", nullptr},
            {"timestamp", Kind::Time, nullptr, nullptr}},
           vars);
}

TEST(ExprTest, ResultsOwnTheirTexts) {
  // A result must stay valid after the record it was read from is gone.
  auto [prog, err] = Compile("[name, metric.Name()]", lang());
  ASSERT_FALSE(err);
  Value out;
  {
    // Forty characters exceed the inline buffer of common std::string implementations, so the name
    // lives on the heap and a result that merely pointed at it would dangle after this block.
    auto [m, e] = orvmetric::New(std::string(40, 'x'), {}, {}, {}, orvcore::Time());
    std::tie(out, err) = orvcore::AsPair(prog->Eval(MetricVariables(*m)));
  }
  ASSERT_FALSE(err);
  EXPECT_EQ(out.list()[0].text(), std::string(40, 'x'));
  EXPECT_EQ(out.list()[1].text(), std::string(40, 'x'));
}

TEST(ExprTest, FieldValuesKeepTheirKind) {
  using namespace orvmetric;
  // One value for each kind a field can have, the null value included.
  const std::pair<FieldValue, Kind> cases[] = {
      {FieldValue(1.5), Kind::Float64},          {FieldValue(1.5f), Kind::Float32},
      {FieldValue(int64_t(-2)), Kind::Int64},    {FieldValue(int32_t(-3)), Kind::Int32},
      {FieldValue(PlainInt{4}), Kind::Int},      {FieldValue(uint64_t(5)), Kind::Uint64},
      {FieldValue(uint32_t(6)), Kind::Uint32},   {FieldValue(PlainUint{7}), Kind::Uint},
      {FieldValue(std::string("t")), Kind::String}, {FieldValue(true), Kind::Bool},
      {FieldValue(), Kind::Null},
  };
  for (const auto& [f, k] : cases) {
    orvexpr::Value v = orvexpr::Value::FromField(f);
    EXPECT_EQ(KindName(v.kind()), KindName(k)) << ToString(f);
    // Turning a field into a Value and back must restore the same alternative, not just an equal
    // number: an Int32 may not return as an Int64.
    EXPECT_EQ(v.ToField(), f) << ToString(f);
    // Index 0 is the null alternative, which expressions print as "<nil>", so it cannot be
    // compared with ToString.
    EXPECT_EQ(v.String(), f.index() == 0 ? "<nil>" : ToString(f));
  }
  EXPECT_EQ(orvexpr::Value::Int32(-3).i32(), -3);
  // A list has no counterpart among the field kinds and becomes the null field value.
  EXPECT_EQ(orvexpr::Value::List({orvexpr::Value::Int(1)}).ToField(), FieldValue());
}
