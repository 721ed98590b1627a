// The function library of the expression language and the store of compiled
// router conditions and formulas.

#include "pkg/orvExpr/orvExprLibrary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "pkg/orvTopology/orvTopology.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace orvexpr {

using orvexpr::Kind;
using orvexpr::Value;
using orvexpr::ValueList;
using Args = std::span<const Value>;

namespace {

// The kinds of the aggregation engine's value lists.
bool numberListKind(const Value& list, Kind& k) {
  const ValueList& l = list.list();
  if (list.kind() != Kind::List || l.empty()) return false;
  // The first element sets the kind and all others must share it: a list of Int and Float64 is
  // refused, not converted.
  k = l[0].kind();
  if (k != Kind::Float64 && k != Kind::Float32 && k != Kind::Int && k != Kind::Int32 && k != Kind::Int64) return false;
  for (const auto& e : l)
    if (e.kind() != k) return false;
  return true;
}

std::string kindsError(std::string_view fn) {
  return "function '" + std::string(fn) + "' only on list of values (float64, float32, int, int32, int64)";
}

// Checks the single list argument of sum, min, max, avg and median.
orvcore::Error listArg(Args args, std::string_view fn, std::string_view errName, Kind& k) {
  // Emptiness is tested first because numberListKind refuses an empty list too, which would give
  // the message about kinds. k is set for use only when no error is returned.
  if (args.empty() || (args[0].kind() == Kind::List && args[0].list().empty()))
    return orvcore::Error(std::string(errName) + " function requires at least one argument");
  if (!numberListKind(args[0], k)) return orvcore::Error(kindsError(fn));
  return {};
}

// Sum in the list's own kind; integers wrap around as in two's complement.
Value sumOf(const ValueList& l, Kind k) {
  // Expects a list that numberListKind has accepted with this k, as the elements are read without
  // a further check.
  switch (k) {
    case Kind::Float64: {
      double s = 0;
      for (const auto& e : l) s += e.f64();
      return Value::Float64(s);
    }
    case Kind::Float32: {
      float s = 0;
      for (const auto& e : l) s += e.f32();
      return Value::Float32(s);
    }
    case Kind::Int32: {
      // Adding unsigned makes the wrap-around defined: 2147483647 + 1 comes out as -2147483648.
      uint32_t s = 0;
      for (const auto& e : l) s += static_cast<uint32_t>(e.i32());
      return Value::Int32(static_cast<int32_t>(s));
    }
    default: {
      uint64_t s = 0;
      for (const auto& e : l) s += static_cast<uint64_t>(e.i64());
      // Int and Int64 share the loop and differ only in the kind of the result.
      return k == Kind::Int ? Value::Int(static_cast<int64_t>(s)) : Value::Int64(static_cast<int64_t>(s));
    }
  }
}

// Gives 0 for a value that is not a number; callers pass elements of checked lists.
double asDouble(const Value& v) {
  double d = 0;
  v.AsFloat64(d);
  return d;
}

// Total order for sorting: NaN after every number, so sorting never sees an
// inconsistent comparison.
bool lessValue(const Value& a, const Value& b) {
  // Only the kind of a is looked at, since median has checked that the list is uniform. Integers
  // are compared as int64 because doubles cannot tell neighbours apart beyond 2^53.
  if (a.kind() == Kind::Float64 || a.kind() == Kind::Float32) {
    double x = asDouble(a), y = asDouble(b);
    // Testing a first makes two NaN equal: neither is less than the other.
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  }
  return a.i64() < b.i64();
}

// Shared by min and max. The result is one of the elements and so keeps the kind of the list.
orvcore::Error minMax(Args args, Value& result, bool isMax) {
  std::string_view fn = isMax ? "max" : "min";
  Kind k;
  if (auto e = listArg(args, fn, fn, k)) return e;
  const ValueList& l = args[0].list();
  Value best = l[0];
  bool isFloat = k == Kind::Float64 || k == Kind::Float32;
  for (size_t i = 1; i < l.size(); ++i) {
    const Value& v = l[i];
    if (isFloat) {
      // One NaN decides the result for both functions: 3, NaN, 5 gives NaN. This test catches a
      // NaN in first place, the next one a later NaN.
      if (std::isnan(asDouble(best))) break;
      if (std::isnan(asDouble(v))) {
        best = v;
        break;
      }
      // The comparison is strict, so the earliest of equal values is kept.
      if (isMax ? asDouble(v) > asDouble(best) : asDouble(v) < asDouble(best)) best = v;
    } else if (isMax ? v.i64() > best.i64() : v.i64() < best.i64()) {
      best = v;
    }
  }
  result = best;
  return {};
}

orvcore::Error median(Args args, Value& result) {
  Kind k;
  if (auto e = listArg(args, "median", "median", k)) return e;
  // A sorted copy: the list may be shared with other expressions.
  ValueList l = args[0].list();
  // NaN sorts last and still counts toward the length: 1, NaN, 2 becomes 1, 2, NaN with the median
  // 2.
  std::sort(l.begin(), l.end(), lessValue);
  size_t n = l.size();
  if (n % 2 == 1) {
    result = l[n / 2];
    return {};
  }
  const Value& a = l[n / 2 - 1];
  const Value& b = l[n / 2];
  switch (k) {
    // Each half is taken before adding, so two very large values do not overflow to infinity.
    case Kind::Float64: result = Value::Float64(a.f64() / 2 + b.f64() / 2); break;
    // The sum is formed in double, where two floats cannot overflow, and then narrowed.
    case Kind::Float32: result = Value::Float32(static_cast<float>((double(a.f32()) + double(b.f32())) / 2)); break;
    default: {
      // Mean of the two middle values, truncated toward zero, without overflow.
      __extension__ using I128 = __int128;
      // 3 and 4 give 3, and -3 and -4 give -3. The mean lies between the two values, so it fits
      // their kind again.
      I128 m = (static_cast<I128>(a.i64()) + b.i64()) / 2;
      int64_t v = static_cast<int64_t>(m);
      result = k == Kind::Int ? Value::Int(v) : k == Kind::Int32 ? Value::Int32(static_cast<int32_t>(v)) : Value::Int64(v);
    }
  }
  return {};
}

orvcore::Error len(Args args, Value& result) {
  static const char* const msg = "function 'len' can only be applied on arrays and strings";
  // Set before the checks, so the paths that return without choosing a length leave 0.
  result = Value::Int(0);
  if (args.empty()) return orvcore::Error(msg);
  const Value& v = args[0];
  Kind k;
  switch (v.kind()) {
    // This counts bytes, so a character outside ASCII in UTF-8 adds more than one.
    case Kind::String: result = Value::Int(static_cast<int64_t>(v.text().size())); return {};
    case Kind::List:
      // A list of texts or of mixed kinds keeps the 0 and is not an error.
      if (numberListKind(v, k)) result = Value::Int(static_cast<int64_t>(v.list().size()));
      return {};
    case Kind::Float64:
    case Kind::Float32:
    case Kind::Int:
    case Kind::Int64: return orvcore::Error(msg);
    default: return {};
  }
}

orvcore::Error match(Args args, Value& result) {
  result = Value::Bool(false);
  if (args.size() < 2) return orvcore::Error("function 'match' requires a pattern and a text");
  // Arguments that are not texts simply do not match; only too few arguments or a failing pattern
  // is an error.
  if (args[0].kind() != Kind::String || args[1].kind() != Kind::String) return {};
  std::string pattern(args[0].text());
  // Lets a pattern be written without backslashes: "%d+" becomes \d+. PrepareCondition has already
  // done this for conditions, but PrepareAggregation leaves the sign for this step.
  std::replace(pattern.begin(), pattern.end(), '%', '\\');
  auto [m, err] = orvexpr::RegexMatch(pattern, args[1].text());
  if (err) return err;
  result = Value::Bool(m);
  return {};
}

// The elements are of kind Int, the kind that the operator "in" requires of both sides.
Value intList(const std::vector<int64_t>& v) {
  ValueList l;
  l.reserve(v.size());
  for (int64_t x : v) l.push_back(Value::Int(x));
  return Value::List(std::move(l));
}

// The message is built once and captured by the returned function, so a call only copies it when
// it fails.
orvexpr::Function threadLookup(std::string name, int64_t (*lookup)(int64_t)) {
  std::string err = "function '" + name + "' accepts only an 'int' cpuid";
  return [err, lookup](Args args, Value& result) -> orvcore::Error {
    if (args.empty() || args[0].kind() != Kind::Int) {
      result = Value::Int(-1);
      return orvcore::Error(err);
    }
    result = Value::Int(lookup(args[0].i64()));
    return {};
  };
}

enum class Level { Socket, Numa, Die, Core };

// Scans the whole topology and keeps its order; an id that no entry has gives an empty list.
Value threadsOf(Level level, int64_t id) {
  std::vector<int64_t> out;
  for (const auto& e : orvtopology::CpuData()) {
    int64_t v = level == Level::Socket ? e.Socket : level == Level::Numa ? e.NumaDomain : level == Level::Die ? e.Die : e.Core;
    if (v == id) out.push_back(e.CpuID);
  }
  return intList(out);
}

// A missing or wrong argument gives an empty list without an error, unlike in threadLookup.
orvexpr::Function threadList(Level level) {
  return [level](Args args, Value& result) -> orvcore::Error {
    if (args.empty() || args[0].kind() != Kind::Int) {
      result = Value::List({});
      return {};
    }
    result = threadsOf(level, args[0].i64());
    return {};
  };
}

orvcore::Error cpuListOfType(Args args, Value& result) {
  static const char* const msg = "no valid args type and type-id";
  result = Value::List({});
  if (args.empty() || args[0].kind() != Kind::String) return orvcore::Error(msg);
  std::string_view type = args[0].text();
  // The node has no id, so this type is settled before a second argument is required.
  if (type == "node") {
    result = intList(orvtopology::HwthreadList());
    return {};
  }
  if (args.size() < 2) return orvcore::Error(msg);
  const Value& id = args[1];
  if (type == "socket" || type == "numadomain" || type == "core") {
    // An id of another kind leaves the empty list set above and is not an error.
    if (id.kind() == Kind::Int)
      result = threadsOf(type == "socket" ? Level::Socket : type == "numadomain" ? Level::Numa : Level::Core, id.i64());
    return {};
  }
  if (type == "hwthread") {
    if (id.kind() == Kind::Int || id.kind() == Kind::Int64) {
      // The id is returned as given, without asking the topology whether such a thread exists.
      result = Value::List({Value::Int(id.i64())});
      return {};
    }
    if (id.kind() == Kind::String) {
      std::string_view t = id.text();
      const char* b = t.data();
      const char* e = b + t.size();
      // from_chars accepts a leading minus but no plus, so the plus is skipped by hand.
      if (b != e && *b == '+') ++b;
      int64_t n = 0;
      auto [p, ec] = std::from_chars(b, e, n);
      // The whole text must be one number: "+5" gives 5, while "", "+", "5x" and "+-5" are
      // refused. The last needs its own test because from_chars would read the -5 left after the
      // plus.
      if (b != e && ec == std::errc() && p == e && !(t[0] == '+' && b < e && *b == '-')) {
        result = Value::List({Value::Int(n)});
        return {};
      }
    }
    return orvcore::Error(msg);
  }
  return orvcore::Error(msg);
}

// The caller owns the new object; StandardLanguage keeps it until the process ends.
orvexpr::Language* buildLanguage() {
  auto* lang = new orvexpr::Language();
  lang->Define("sum", [](Args args, Value& result) -> orvcore::Error {
    Kind k;
    if (auto e = listArg(args, "sum", "sum", k)) return e;
    result = sumOf(args[0].list(), k);
    return {};
  });
  lang->Define("min", [](Args args, Value& result) { return minMax(args, result, false); });
  lang->Define("max", [](Args args, Value& result) { return minMax(args, result, true); });
  auto avg = [](Args args, Value& result) -> orvcore::Error {
    Kind k;
    if (auto e = listArg(args, "average", "average", k)) return e;
    const ValueList& l = args[0].list();
    // The sum is formed in the kind of the list, so integers wrap before the division. The result
    // is Float64: 1 and 2 give 1.5.
    result = Value::Float64(asDouble(sumOf(l, k)) / static_cast<double>(l.size()));
    return {};
  };
  lang->Define("avg", avg);
  lang->Define("mean", avg);
  lang->Define("median", median);
  lang->Define("len", len);
  lang->Define("match", match);
  lang->Define("getCpuCore", threadLookup("getCpuCore", orvtopology::GetHwthreadCore));
  lang->Define("getCpuSocket", threadLookup("getCpuSocket", orvtopology::GetHwthreadSocket));
  lang->Define("getCpuNuma", threadLookup("getCpuNuma", orvtopology::GetHwthreadNumaDomain));
  lang->Define("getCpuDie", threadLookup("getCpuDie", orvtopology::GetHwthreadDie));
  lang->Define("getSockCpuList", threadList(Level::Socket));
  lang->Define("getNumaCpuList", threadList(Level::Numa));
  lang->Define("getDieCpuList", threadList(Level::Die));
  lang->Define("getCoreCpuList", threadList(Level::Core));
  lang->Define("getCpuList", [](Args, Value& result) -> orvcore::Error {
    result = intList(orvtopology::HwthreadList());
    return {};
  });
  lang->Define("getCpuListOfType", cpuListOfType);
  return lang;
}

// Together with equal_to<>, is_transparent lets find take a string_view without building a string
// for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Entries are never replaced or removed, so a program found here stays valid
// for the life of the process and callers may keep a plain pointer to it.
struct Store {
  // Guards the map only; compiling happens outside the lock.
  orvcore::Mutex mu;
  std::unordered_map<std::string, orvexpr::ProgramPtr, StringHash, std::equal_to<>> map ORV_GUARDED_BY(mu);
};

Store& evaluables() {
  static Store* s = new Store();  // never destroyed: conditions run until exit
  return *s;
}

// A per-thread front of the store: callers pass the same condition string
// object for every record, so its address finds the slot and a comparison of
// the text confirms it, without the lock and without hashing the text.
struct FrontEntry {
  // Compared as an address and never read through, since the caller's string may be gone by now.
  const char* data = nullptr;
  // A copy of the text, needed because the same address can later hold a different condition.
  std::string text;
  const orvexpr::Program* prog = nullptr;
};
constexpr size_t FrontSize = 64;

FrontEntry& frontSlot(std::string_view condition) {
  // Each thread has its own slots, so they need no lock.
  thread_local FrontEntry front[FrontSize];
  auto a = reinterpret_cast<uintptr_t>(condition.data());
  // The lowest address bits are often equal through alignment and are shifted out. Two conditions
  // that share a slot displace each other, which costs a store lookup but does not change the
  // result.
  return front[((a >> 4) ^ (a >> 12) ^ condition.size()) % FrontSize];
}

const orvexpr::Program* lookupStore(std::string_view condition, orvcore::Error& err);

const orvexpr::Program* lookupOrCompile(std::string_view condition, orvcore::Error& err) {
  FrontEntry& f = frontSlot(condition);
  if (f.prog && f.data == condition.data() && f.text == condition) return f.prog;
  const orvexpr::Program* p = lookupStore(condition, err);
  // Only successes are remembered, so a condition that does not compile is compiled again, and
  // reports its error again, on each call.
  if (p) {
    f.data = condition.data();
    f.text.assign(condition);
    f.prog = p;
  }
  return p;
}

const orvexpr::Program* lookupStore(std::string_view condition, orvcore::Error& err) {
  Store& s = evaluables();
  {
    // The lock ends with this block, so a slow compile does not hold up threads that look for
    // other conditions.
    orvcore::MutexLock lk(s.mu);
    auto it = s.map.find(condition);
    if (it != s.map.end()) return it->second.get();
  }
  // The map is keyed by the text as given, not as prepared, so a condition in single quotes and
  // its twin in double quotes are two entries.
  auto [prog, e] = orvexpr::Compile(PrepareCondition(condition), StandardLanguage());
  if (e) {
    err = e;
    return nullptr;
  }
  orvcore::MutexLock lk(s.mu);
  // Two threads may compile the same text at once; the first store is kept
  // (both results are equal), so pointers handed out stay valid.
  auto [it, inserted] = s.map.emplace(std::string(condition), std::move(prog));
  return it->second.get();
}

}  // namespace

const orvexpr::Language& StandardLanguage() {
  // Initialised once even when several threads arrive together; the language is shared from then
  // on.
  static const orvexpr::Language* lang = buildLanguage();
  return *lang;
}

// Turns name =~ '%d' into name =~ "\d". The replacement covers the whole text, inside and outside
// quotes, so % does not reach the compiler as the modulo operator.
std::string PrepareCondition(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\'') c = '"';
    else if (c == '%') c = '\\';
  }
  return s;
}

// Leaves % alone, so in an aggregation it is still the modulo operator.
std::string PrepareAggregation(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\'', '"');
  return s;
}

orvcore::Result<orvexpr::ProgramPtr> Evaluable(std::string_view condition) {
  orvcore::Error err;
  const orvexpr::Program* p = lookupOrCompile(condition, err);
  if (!p) return {nullptr, err};
  Store& s = evaluables();
  orvcore::MutexLock lk(s.mu);
  // Needed because lookupOrCompile yields only a plain pointer while callers here share ownership.
  // The find succeeds, since a program reaches the caller only after it was stored and entries
  // stay.
  return {s.map.find(condition)->second, {}};
}

orvcore::Result<bool> EvalBoolCondition(std::string_view condition, const orvexpr::Variables& vars) {
  orvcore::Error err;
  const orvexpr::Program* p = lookupOrCompile(condition, err);
  // False also stands for a condition that did not compile, so the error has to be checked before
  // the value.
  if (!p) return {false, err};
  return p->EvalBool(vars);
}

orvcore::Result<double> EvalFloat64Condition(std::string_view formula, const orvexpr::Variables& vars) {
  orvcore::Error err;
  const orvexpr::Program* p = lookupOrCompile(formula, err);
  // A formula that does not compile gives NaN, while one that fails during evaluation gives 0;
  // both come with an error.
  if (!p) return {std::numeric_limits<double>::quiet_NaN(), err};
  return p->EvalFloat64(vars);
}

orvcore::Result<double> EvalFloat64Condition(std::string_view formula,
                                                   const std::map<std::string, double, std::less<>>& vars) {
  // The temporary adapter lives until the call has returned, which is long enough because the
  // result is a plain number.
  return EvalFloat64Condition(formula, orvexpr::Float64Variables(vars));
}

// Counts the distinct texts that compiled; failed ones are not stored.
size_t EvaluablesSize() {
  Store& s = evaluables();
  orvcore::MutexLock lk(s.mu);
  return s.map.size();
}

}  // namespace orvexpr
