#pragma once
// The expression language of router conditions, aggregation rules and metric
// formulas: values, variable sets, languages (function tables), compilation
// and evaluation.
//
// Use:
//   auto [prog, err] = orvexpr::Compile(text, language);   // once per text
//   orvexpr::MetricVariables vars(record);                  // no copies, no map
//   auto [ok, err2] = prog->EvalBool(vars);                 // many times
//
// A compiled Program is immutable: any number of threads may evaluate it at
// once without a lock. Nothing is thrown; every failure is an orvcore::Error.
// Bad input (any text) gives an error, never a crash: the text length and the
// nesting depth are bounded (MaxTextLength, MaxDepth).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"
#include "pkg/orvCore/flatMap.h"
#include "pkg/orvCore/timeutil.h"
#include "pkg/orvMetric/fieldValue.h"

namespace orvmetric {
class OrvMetric;
}

namespace orvexpr {

inline constexpr size_t MaxTextLength = 64 * 1024;
inline constexpr int MaxDepth = 200;

// The kinds a value can have. The aggregation engine tells the number kinds
// apart (its value lists), so they are kept as they come from the fields.
// Number literals are always Float64.
enum class Kind : uint8_t {
  Null = 0,  // no value (e.g. a field value without kind)
  Float64,
  Float32,
  Int,    // the platform's plain signed integer (orvmetric::PlainInt)
  Int32,
  Int64,
  Uint,   // plain unsigned integer (orvmetric::PlainUint)
  Uint32,
  Uint64,
  Bool,
  String,  // text
  List,
  Map,     // object: text keys to values
  Record,  // an orvmetric::OrvMetric, read-only
  Method,  // an operation selected on a record (metric.Name), to be called
  Time,    // a time stamp (the variable "timestamp", the result of date())
};

// Lower-case name of a kind for messages ("float64", "int", "string", ...).
std::string_view KindName(Kind k);

class Value;
using ValueList = std::vector<Value>;
using ValueMap = orvcore::FlatMap<Value>;

// An expression value. Cheap to copy: texts, lists and maps are shared
// immutable storage. A text is either owned (Text) or borrowed (TextView):
// borrowed texts point into storage the caller keeps alive for the whole
// evaluation (a record's tags, a compiled literal). They never escape an
// evaluation: Program::Eval returns owned values, and lists and maps built
// during an evaluation own their texts.
class Value {
 public:
  Value() = default;

  static Value Null() { return Value(); }
  static Value Float64(double v);
  static Value Float32(float v);
  static Value Int(int64_t v);
  static Value Int32(int32_t v);
  static Value Int64(int64_t v);
  static Value Uint(uint64_t v);
  static Value Uint32(uint32_t v);
  static Value Uint64(uint64_t v);
  static Value Bool(bool v);
  static Value Text(std::string s);
  // Borrowed text: s must outlive every use of the value (see above).
  static Value TextView(std::string_view s);
  static Value List(ValueList items);
  static Value Map(ValueMap entries);
  // The record must outlive every use of the value. Only its reading
  // operations can be called from an expression.
  static Value Record(const orvmetric::OrvMetric* m);
  static Value Time(orvcore::Time t);
  // A field value of the same kind; with borrowText a text field is
  // borrowed from f (which must then outlive the value), else copied.
  static Value FromField(const orvmetric::FieldValue& f, bool borrowText = false);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  // Float64, Float32, the signed and the unsigned integer kinds.
  bool IsNumber() const;
  bool IsInteger() const;

  // Accessors; each is valid only for its kind(s).
  double f64() const { return u_.f64; }
  float f32() const { return u_.f32; }
  int64_t i64() const { return u_.i64; }  // Int, Int32, Int64
  int32_t i32() const { return static_cast<int32_t>(u_.i64); }
  uint64_t u64() const { return u_.u64; }  // Uint, Uint32, Uint64
  bool boolean() const { return u_.i64 != 0; }
  std::string_view text() const { return text_; }
  const ValueList& list() const;  // empty list for other kinds
  const ValueMap& map() const;    // empty map for other kinds
  const orvmetric::OrvMetric* record() const { return kind_ == Kind::Record || kind_ == Kind::Method ? u_.rec : nullptr; }
  orvcore::Time time() const { return orvcore::FromUnixNano(u_.i64); }
  uint8_t method() const { return op_; }

  // Any number kind as a 64-bit float (false for other kinds).
  bool AsFloat64(double& out) const;

  // The field value of the same kind (texts copied); None for lists, maps,
  // records, methods and Null, a time stamp as its nanoseconds (Int64).
  orvmetric::FieldValue ToField() const;

  // The same value with every borrowed text (also inside lists and maps)
  // copied into owned storage.
  Value Owned() const;

  // The default text form ("%v"): numbers as Go prints them, texts as they
  // are, lists "[a b]", maps "map[k:v]", records in their text form.
  std::string String() const;
  void AppendTo(std::string& out) const;

  // In-place setters for hot paths (resolvers, evaluator): no temporary.
  void SetBool(bool v) { reset(Kind::Bool); u_.i64 = v ? 1 : 0; }
  void SetFloat64(double v) { reset(Kind::Float64); u_.f64 = v; }
  void SetView(std::string_view s) { reset(Kind::String); text_ = s; }

  // Internal: a selected record operation.
  static Value MethodOf(const orvmetric::OrvMetric* m, uint8_t op);

 private:
  void reset(Kind k) {
    if (hold_) hold_.reset();
    kind_ = k;
    op_ = 0;
  }

  Kind kind_ = Kind::Null;
  uint8_t op_ = 0;
  union {
    double f64;
    float f32;
    int64_t i64;  // also a bool, as 0 or 1
    uint64_t u64;
    const orvmetric::OrvMetric* rec;
  } u_{.i64 = 0};
  std::string_view text_;
  std::shared_ptr<const void> hold_;  // owned text, list or map storage
};

// Structural equality as "==" sees it: numbers of any kinds by their 64-bit
// float values, texts by bytes, lists and maps element by element.
bool Equal(const Value& a, const Value& b);

// The readings of a result. Bool: a bool as it is; the texts "true"/"TRUE"
// and "false"/"FALSE"; a number, or a text holding a decimal number, true
// when not zero; anything else an error. Float64: any number kind, or a text
// holding a decimal number; anything else an error.
orvcore::Result<bool> ToBool(const Value& v);
orvcore::Result<double> ToFloat64(const Value& v);

// Where an expression finds its variables. Lookup is called during
// evaluation, possibly from several threads at once for the same object
// when a caller shares it; implementations must not change state.
class Variables {
 public:
  virtual ~Variables() = default;
  // Sets out and returns true when the name is a variable, else false (the
  // expression then fails with an unknown-variable error). out may borrow
  // texts from storage that lives for the evaluation (TextView).
  virtual bool Lookup(std::string_view name, Value& out) const = 0;
};

// A simple variable set of owned values.
class MapVariables : public Variables {
 public:
  MapVariables() = default;
  explicit MapVariables(ValueMap vars) : vars_(std::move(vars)) {}
  void Set(std::string_view name, Value v) { vars_.set(name, std::move(v)); }
  void Erase(std::string_view name) { vars_.erase(name); }
  const ValueMap& Entries() const { return vars_; }
  ValueMap& Entries() { return vars_; }
  bool Lookup(std::string_view name, Value& out) const override;

 private:
  ValueMap vars_;
};

// Plain 64-bit float variables (metric formulas).
class Float64Variables : public Variables {
 public:
  explicit Float64Variables(const std::map<std::string, double, std::less<>>& vars) : vars_(vars) {}
  bool Lookup(std::string_view name, Value& out) const override;

 private:
  const std::map<std::string, double, std::less<>>& vars_;
};

// The variables a router condition sees for one record, resolved directly on
// the record without building a map, with the precedence of the router's
// parameter map (a later source replaces an earlier one of the same name):
// "metric" (the record), "name", every tag, every meta entry, every field,
// "timestamp". Texts are borrowed from the record, which must stay
// unchanged while an expression is evaluated with this object.
class MetricVariables : public Variables {
 public:
  explicit MetricVariables(const orvmetric::OrvMetric& m) : m_(m) {}
  bool Lookup(std::string_view name, Value& out) const override;

 private:
  const orvmetric::OrvMetric& m_;
};

// A function of a language: gets the evaluated arguments and sets result,
// or returns an error that makes the whole expression fail.
using Function = std::function<orvcore::Error(std::span<const Value> args, Value& result)>;

// A language: the built-in grammar and operators plus a table of functions
// (the built-in date(text) among them). Calls are bound when an expression
// is compiled, so a language must outlive the programs compiled with it and
// must not change after the first compilation.
class Language {
 public:
  // The basic language: everything but the function library (date included).
  Language();
  void Define(std::string name, Function f);
  const Function* Find(std::string_view name) const;

 private:
  std::map<std::string, Function, std::less<>> functions_;
};

struct Node;

// A compiled expression. Immutable; evaluate concurrently without a lock.
class Program {
 public:
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The result (owned) or the evaluation's error.
  orvcore::Result<Value> Eval(const Variables& vars) const;
  // The result read as a bool / a 64-bit float (readings above).
  orvcore::Result<bool> EvalBool(const Variables& vars) const;
  orvcore::Result<double> EvalFloat64(const Variables& vars) const;

  // The text the program was compiled from.
  const std::string& Text() const { return text_; }

 private:
  friend orvcore::Result<std::shared_ptr<const Program>> Compile(std::string_view, const Language&);
  Program() = default;
  std::string text_;
  std::vector<Node> nodes_;
  int root_ = -1;
};
using ProgramPtr = std::shared_ptr<const Program>;

// Whether the regular expression (common Perl-like syntax) matches anywhere
// in the text; false and the compiler's error when the pattern is bad.
// Compiled patterns are cached for the life of the process.
orvcore::Result<bool> RegexMatch(std::string_view pattern, std::string_view text);

// Compiles the text with the language (no text preparation here; callers
// prepare quotes themselves). Unknown function names are compile errors.
orvcore::Result<ProgramPtr> Compile(std::string_view text, const Language& lang);

}  // namespace orvexpr
