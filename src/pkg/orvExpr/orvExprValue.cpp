// Values, readings, variable sets, languages and the regex cache.

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "pkg/orvCore/textform.h"
#include "pkg/orvExpr/orvExpr.h"
#include "pkg/orvExpr/orvExprNode.h"
#include "pkg/orvMetric/orvMetric.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace orvexpr {

// The names appear in the conversion errors below. A record is called metric and a method func,
// unlike their enum names.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "nil";
    case Kind::Float64: return "float64";
    case Kind::Float32: return "float32";
    case Kind::Int: return "int";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Bool: return "bool";
    case Kind::String: return "string";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Record: return "metric";
    case Kind::Method: return "func";
    case Kind::Time: return "time";
  }
  return "unknown";
}

Value Value::Float64(double v) {
  Value r;
  r.kind_ = Kind::Float64;
  r.u_.f64 = v;
  return r;
}
Value Value::Float32(float v) {
  Value r;
  r.kind_ = Kind::Float32;
  r.u_.f32 = v;
  return r;
}
Value Value::Int(int64_t v) {
  Value r;
  r.kind_ = Kind::Int;
  r.u_.i64 = v;
  return r;
}
// Narrow integers are widened into the 64-bit member and only the kind remembers the width, so
// readers need one signed and one unsigned case. ToField narrows them again.
Value Value::Int32(int32_t v) {
  Value r;
  r.kind_ = Kind::Int32;
  r.u_.i64 = v;
  return r;
}
Value Value::Int64(int64_t v) {
  Value r;
  r.kind_ = Kind::Int64;
  r.u_.i64 = v;
  return r;
}
Value Value::Uint(uint64_t v) {
  Value r;
  r.kind_ = Kind::Uint;
  r.u_.u64 = v;
  return r;
}
Value Value::Uint32(uint32_t v) {
  Value r;
  r.kind_ = Kind::Uint32;
  r.u_.u64 = v;
  return r;
}
Value Value::Uint64(uint64_t v) {
  Value r;
  r.kind_ = Kind::Uint64;
  r.u_.u64 = v;
  return r;
}
Value Value::Bool(bool v) {
  Value r;
  r.kind_ = Kind::Bool;
  r.u_.i64 = v ? 1 : 0;
  return r;
}
// hold_ owns the string and text_ looks into it. Copies of the value share the same constant
// string, so their views stay valid while one of them lives.
Value Value::Text(std::string s) {
  Value r;
  r.kind_ = Kind::String;
  auto p = std::make_shared<const std::string>(std::move(s));
  // Must come before the move below, which leaves p null.
  r.text_ = *p;
  r.hold_ = std::move(p);
  return r;
}
// Borrows the text: hold_ stays empty, which is how Owned() recognises it. The caller's string
// must outlive the value and its copies.
Value Value::TextView(std::string_view s) {
  Value r;
  r.kind_ = Kind::String;
  r.text_ = s;
  return r;
}
// Items go into a shared constant list, so copying the value copies a pointer and not the items.
// Borrowed texts among them stay borrowed.
Value Value::List(ValueList items) {
  Value r;
  r.kind_ = Kind::List;
  r.hold_ = std::make_shared<const ValueList>(std::move(items));
  return r;
}
Value Value::Map(ValueMap entries) {
  Value r;
  r.kind_ = Kind::Map;
  r.hold_ = std::make_shared<const ValueMap>(std::move(entries));
  return r;
}
// Stores the bare pointer. The record must outlive the value, and Owned() does not change that.
Value Value::Record(const orvmetric::OrvMetric* m) {
  Value r;
  r.kind_ = Kind::Record;
  r.u_.rec = m;
  return r;
}
Value Value::MethodOf(const orvmetric::OrvMetric* m, uint8_t op) {
  Value r;
  r.kind_ = Kind::Method;
  r.u_.rec = m;
  r.op_ = op;
  return r;
}
// Kept as nanoseconds since the Unix epoch in the signed member, but under its own kind, so
// IsNumber() is false for it.
Value Value::Time(orvcore::Time t) {
  Value r;
  r.kind_ = Kind::Time;
  r.u_.i64 = orvcore::UnixNano(t);
  return r;
}

// With borrowText a string field is only viewed, so the field must stay alive and unchanged while
// the value is in use; without it the text is copied.
Value Value::FromField(const orvmetric::FieldValue& f, bool borrowText) {
  using namespace orvmetric;
  switch (KindOf(f)) {
    case ValueKind::None: return Value();
    case ValueKind::Float64: return Float64(std::get<double>(f));
    case ValueKind::Float32: return Float32(std::get<float>(f));
    case ValueKind::Int64: return Int64(std::get<int64_t>(f));
    case ValueKind::Int32: return Int32(std::get<int32_t>(f));
    case ValueKind::Int: return Int(std::get<PlainInt>(f).v);
    case ValueKind::Uint64: return Uint64(std::get<uint64_t>(f));
    case ValueKind::Uint32: return Uint32(std::get<uint32_t>(f));
    case ValueKind::Uint: return Uint(std::get<PlainUint>(f).v);
    case ValueKind::String:
      return borrowText ? TextView(std::get<std::string>(f)) : Text(std::get<std::string>(f));
    case ValueKind::Bool: return Bool(std::get<bool>(f));
  }
  return Value();
}

// Bool and Time are not numbers although they are stored as integers, so AsFloat64 refuses them
// too.
bool Value::IsNumber() const {
  switch (kind_) {
    case Kind::Float64:
    case Kind::Float32:
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint:
    case Kind::Uint32:
    case Kind::Uint64: return true;
    default: return false;
  }
}

bool Value::IsInteger() const { return IsNumber() && kind_ != Kind::Float64 && kind_ != Kind::Float32; }

// hold_ does not know its own type, so the kind must be checked before the cast. Other kinds give
// a shared empty list, which lets callers loop without testing first.
const ValueList& Value::list() const {
  static const ValueList empty;
  return kind_ == Kind::List ? *static_cast<const ValueList*>(hold_.get()) : empty;
}
const ValueMap& Value::map() const {
  static const ValueMap empty;
  return kind_ == Kind::Map ? *static_cast<const ValueMap*>(hold_.get()) : empty;
}

// Integers beyond 2^53 are rounded, which is why Equal treats integer pairs separately. When the
// result is false, out is left as it was.
bool Value::AsFloat64(double& out) const {
  switch (kind_) {
    case Kind::Float64: out = u_.f64; return true;
    case Kind::Float32: out = u_.f32; return true;
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64: out = static_cast<double>(u_.i64); return true;
    case Kind::Uint:
    case Kind::Uint32:
    case Kind::Uint64: out = static_cast<double>(u_.u64); return true;
    default: return false;
  }
}

// The text is copied, so the field does not depend on a borrowed string. A time becomes its
// nanoseconds as int64, and kinds with no field form, such as lists, maps and records, give a
// default field.
orvmetric::FieldValue Value::ToField() const {
  using namespace orvmetric;
  switch (kind_) {
    case Kind::Float64: return FieldValue(u_.f64);
    case Kind::Float32: return FieldValue(u_.f32);
    case Kind::Int: return FieldValue(PlainInt{u_.i64});
    case Kind::Int32: return FieldValue(static_cast<int32_t>(u_.i64));
    case Kind::Int64: return FieldValue(u_.i64);
    case Kind::Uint: return FieldValue(PlainUint{u_.u64});
    case Kind::Uint32: return FieldValue(static_cast<uint32_t>(u_.u64));
    case Kind::Uint64: return FieldValue(u_.u64);
    case Kind::Bool: return FieldValue(u_.i64 != 0);
    case Kind::String: return FieldValue(std::string(text_));
    case Kind::Time: return FieldValue(u_.i64);
    default: return FieldValue();
  }
}

// Makes texts independent of the strings they were borrowed from, at any depth. Records and
// methods keep their pointer. Call it before a value outlives the source of its texts.
Value Value::Owned() const {
  switch (kind_) {
    case Kind::String:
      if (!hold_) return Text(std::string(text_));
      return *this;
    case Kind::List: {
      const ValueList& l = list();
      bool borrowed = false;
      for (const auto& e : l) {
        // Nested lists and maps count as borrowed without a look inside. A list of numbers and
        // owned texts is returned as it is, sharing its storage; any other is rebuilt item by
        // item.
        if ((e.kind_ == Kind::String && !e.hold_) || e.kind_ == Kind::List || e.kind_ == Kind::Map) {
          borrowed = true;
          break;
        }
      }
      if (!borrowed) return *this;
      ValueList c;
      c.reserve(l.size());
      for (const auto& e : l) c.push_back(e.Owned());
      return List(std::move(c));
    }
    case Kind::Map: {
      ValueMap c;
      c.reserve(map().size());
      for (const auto& [k, v] : map()) c.set(k, v.Owned());
      return Map(std::move(c));
    }
    default: return *this;
  }
}

// Appends to out instead of returning a string, so nested values are written into one buffer.
// Lists read "[1 2]" and maps "map[a:1 b:2]"; texts are not quoted, so a list holding "a b" looks
// like one holding "a" and "b".
void Value::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::Null: out += "<nil>"; break;
    case Kind::Float64: orvcore::AppendFloat64(out, u_.f64); break;
    case Kind::Float32: orvcore::AppendFloat32(out, u_.f32); break;
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64: out += std::to_string(u_.i64); break;
    case Kind::Uint:
    case Kind::Uint32:
    case Kind::Uint64: out += std::to_string(u_.u64); break;
    case Kind::Bool: out += u_.i64 ? "true" : "false"; break;
    case Kind::String: out += text_; break;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : list()) {
        if (!first) out += ' ';
        first = false;
        e.AppendTo(out);
      }
      out += ']';
      break;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : map()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        v.AppendTo(out);
      }
      out += ']';
      break;
    }
    case Kind::Record:
      if (u_.rec) out += u_.rec->String();
      else out += "<nil>";
      break;
    case Kind::Method: out += "func"; break;
    case Kind::Time: out += orvcore::FormatTime(time()); break;
  }
}

std::string Value::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

// Numbers are compared by value whatever their kinds, so Int 3 equals Float64 3, and through the
// recursion [3] equals [3.0]. Otherwise the kinds must agree: the text "3" does not equal 3, nor
// does true equal 1.
bool Equal(const Value& a, const Value& b) {
  double x, y;
  if (a.AsFloat64(x) && b.AsFloat64(y)) {
    // Integers of the same signedness compare exactly, beyond 2^53 too.
    if (a.IsInteger() && b.IsInteger()) {
      bool au = a.kind() == Kind::Uint || a.kind() == Kind::Uint32 || a.kind() == Kind::Uint64;
      bool bu = b.kind() == Kind::Uint || b.kind() == Kind::Uint32 || b.kind() == Kind::Uint64;
      // With the same signedness, equal numbers have equal 64-bit patterns, so the unsigned
      // reading serves signed values as well.
      if (au == bu) return a.u64() == b.u64();
      int64_t s = au ? b.i64() : a.i64();
      uint64_t u = au ? a.u64() : b.u64();
      // The sign test must come first: -1 cast to unsigned would equal the largest uint64.
      return s >= 0 && static_cast<uint64_t>(s) == u;
    }
    // At least one side is a float here. NaN is unequal to everything, itself included.
    return x == y;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.boolean() == b.boolean();
    case Kind::String: return a.text() == b.text();
    case Kind::Time: return a.i64() == b.i64();
    // Records are equal only if they are the same object; their contents are not compared.
    case Kind::Record: return a.record() == b.record();
    case Kind::Method: return a.record() == b.record() && a.method() == b.method();
    case Kind::List: {
      const auto& l = a.list();
      const auto& r = b.list();
      if (l.size() != r.size()) return false;
      for (size_t i = 0; i < l.size(); ++i)
        if (!Equal(l[i], r[i])) return false;
      return true;
    }
    case Kind::Map: {
      const auto& l = a.map();
      const auto& r = b.map();
      if (l.size() != r.size()) return false;
      // Walks both maps in step, which relies on equal maps listing their keys in the same order.
      // The size check above keeps it from running past the end.
      auto it = r.begin();
      for (const auto& [k, v] : l) {
        if (k != it->first || !Equal(v, it->second)) return false;
        ++it;
      }
      return true;
    }
    default: return false;
  }
}

namespace {

// The whole text must be a number: "12ms" and " 5" are refused. In the first case out has already
// been set to 12, so it must not be used after false.
bool parseDecimal(std::string_view s, double& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars takes a minus sign but no plus, so the plus is skipped by hand. The second test
  // refuses "+-5", which would otherwise be read as -5.
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-' || *b == '+') return false;
  }
  // Besides digits this accepts the words inf and nan in any case, so such texts count as numbers.
  auto [p, ec] = std::from_chars(b, e, out);
  if (ec == std::errc::result_out_of_range) {
    // Go reads an overflowing text as +-Inf with an error; treat it as no number.
    return false;
  }
  return ec == std::errc() && p == e;
}

}  // namespace

// Texts are tried as words first and then as numbers: "0" is false and "0.5" is true, while "True"
// matches neither spelling and is an error. Null, times, lists and the other non-numbers are
// errors as well, not false.
orvcore::Result<bool> ToBool(const Value& v) {
  double d;
  switch (v.kind()) {
    case Kind::Bool: return {v.boolean(), {}};
    case Kind::String: {
      std::string_view t = v.text();
      if (t == "true" || t == "TRUE") return {true, {}};
      if (t == "false" || t == "FALSE") return {false, {}};
      if (parseDecimal(t, d)) return {d != 0, {}};
      return {false, orvcore::Error("cannot read \"" + std::string(t) + "\" as bool")};
    }
    default:
      if (v.AsFloat64(d)) return {d != 0, {}};
      return {false, orvcore::Error("cannot read value of kind " + std::string(KindName(v.kind())) + " as bool")};
  }
}

// Unlike ToBool this has no reading for the other type: a bool is an error, not 0 or 1. The 0
// returned with an error is only a filler, so check the error first.
orvcore::Result<double> ToFloat64(const Value& v) {
  double d;
  if (v.AsFloat64(d)) return {d, {}};
  if (v.kind() == Kind::String) {
    if (parseDecimal(v.text(), d)) return {d, {}};
    return {0, orvcore::Error("cannot read \"" + std::string(v.text()) + "\" as float64")};
  }
  return {0, orvcore::Error("cannot read value of kind " + std::string(KindName(v.kind())) + " as float64")};
}

// Exposed to the evaluator (numeric texts in comparisons and arithmetic).
bool ParseDecimalText(std::string_view s, double& out) { return parseDecimal(s, out); }

// Returns false for an unknown name and leaves out alone, so a missing variable can be told from
// one that holds null.
bool MapVariables::Lookup(std::string_view name, Value& out) const {
  const Value* v = vars_.find(name);
  if (!v) return false;
  out = *v;
  return true;
}

bool Float64Variables::Lookup(std::string_view name, Value& out) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return false;
  out = Value::Float64(it->second);
  return true;
}

namespace {

// Records hold a handful of entries: a scan that compares lengths first
// costs fewer byte comparisons than a binary search.
template <class V>
const V* findSmall(const orvcore::FlatMap<V>& m, std::string_view key) {
  // Beyond 16 entries the scan no longer pays and the map's own search is used.
  if (m.size() > 16) return m.find(key);
  for (const auto& [k, v] : m) {
    // key.empty() is tested before the first characters are compared, because an empty key has no
    // key[0].
    if (k.size() == key.size() && (key.empty() || (k[0] == key[0] && k == key))) return &v;
  }
  return nullptr;
}

}  // namespace

// A field "host" hides a tag "host", and a tag "name" hides the record's own name; "timestamp" is
// tested first and cannot be hidden. Texts are returned as views into the record, so call Owned()
// on a value that is to outlive it.
bool MetricVariables::Lookup(std::string_view name, Value& out) const {
  // Highest precedence first: the last source of the parameter map wins.
  if (name == "timestamp") {
    out = Value::Time(m_.Time());
    return true;
  }
  if (const auto* f = findSmall(m_.Fields(), name)) {
    if (const double* d = std::get_if<double>(f)) out.SetFloat64(*d);
    else if (const std::string* t = std::get_if<std::string>(f)) out.SetView(*t);
    else out = Value::FromField(*f, true);
    return true;
  }
  if (const auto* s = findSmall(m_.Meta(), name)) {
    out.SetView(*s);
    return true;
  }
  if (const auto* s = findSmall(m_.Tags(), name)) {
    out.SetView(*s);
    return true;
  }
  if (name == "name") {
    out.SetView(m_.Name());
    return true;
  }
  if (name == "metric") {
    out = Value::Record(&m_);
    return true;
  }
  return false;
}

namespace {

// Needs exactly n digits from pos and checks the length itself, so callers may pass a position
// near or past the end. out is set only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Reads "YYYY-MM-DD", optionally followed by "T" or " " and "hh:mm",
// ":ss", a fraction, and a zone "Z" or "+hh:mm"/"-hh:mm". Without a zone the
// time is local.
bool parseDate(std::string_view s, orvcore::Time& out) {
  int Y, M, D, h = 0, m = 0, sec = 0;
  int64_t frac = 0;
  // The order matters: the length is tested before s[4] and s[7] are read.
  if (!digits(s, 0, 4, Y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D))
    return false;
  size_t p = 10;
  bool hasZone = false;
  int zoneSec = 0;
  if (p < s.size()) {
    // A zone cannot follow a bare date: in "2024-01-02Z" the "Z" stands where "T" or a blank is
    // required.
    if (s[p] != 'T' && s[p] != ' ') return false;
    ++p;
    // Hours need minutes; "2024-01-02 10" is refused.
    if (!digits(s, p, 2, h) || p + 2 >= s.size() || s[p + 2] != ':' || !digits(s, p + 3, 2, m)) return false;
    p += 5;
    if (p < s.size() && s[p] == ':') {
      if (!digits(s, p + 1, 2, sec)) return false;
      p += 3;
      if (p < s.size() && s[p] == '.') {
        ++p;
        // The weight of the first fraction digit in nanoseconds. ".25" gives 2 * 100000000 + 5 *
        // 10000000 = 250000000. After nine digits scale is 0 and further ones are read but
        // ignored.
        int64_t scale = 100000000;
        size_t start = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
          if (scale > 0) frac += (s[p] - '0') * scale;
          scale /= 10;
          ++p;
        }
        if (p == start) return false;
      }
    }
    if (p < s.size()) {
      if (s[p] == 'Z' && p + 1 == s.size()) {
        hasZone = true;
        ++p;
      } else if ((s[p] == '+' || s[p] == '-') && p + 6 == s.size() && s[p + 3] == ':') {
        int zh, zm;
        if (!digits(s, p + 1, 2, zh) || !digits(s, p + 4, 2, zm)) return false;
        // Seconds the zone is ahead of UTC: "+02:00" gives 7200 and "-02:00" gives -7200.
        zoneSec = (zh * 3600 + zm * 60) * (s[p] == '-' ? -1 : 1);
        hasZone = true;
        p += 6;
      } else {
        return false;
      }
    }
  }
  if (p != s.size()) return false;
  // Second 60 is let through for leap seconds; the calendar functions below carry it into the next
  // minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return false;
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0.
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  time_t t;
  if (hasZone) {
    // timegm reads the fields as UTC, so the offset is taken off again: 12:00 at "+02:00" is 10:00
    // UTC.
    t = timegm(&tm) - zoneSec;
  } else {
    // Lets mktime find out from the local rules whether summer time applies. This branch depends
    // on the time zone of the process, so the same text can mean another instant on another
    // machine.
    tm.tm_isdst = -1;
    t = mktime(&tm);
  }
  // Time stamps are nanoseconds in 64 bits: about the years 1678 to 2262.
  if (t < -9223372035 || t > 9223372035) return false;
  // The limit above leaves room for the fraction: 9223372035.999999999 seconds is still below the
  // 2^63 nanoseconds, about 9223372036.85 seconds, that fit.
  out = orvcore::FromUnix(static_cast<int64_t>(t), frac);
  return true;
}

}  // namespace

// date() is registered here, so each language has it, even one to which no other function is
// added.
Language::Language() {
  Define("date", [](std::span<const Value> args, Value& result) -> orvcore::Error {
    if (args.size() != 1 || args[0].kind() != Kind::String) return orvcore::Error("date() expects exactly one string argument");
    orvcore::Time t;
    if (!parseDate(args[0].text(), t)) return orvcore::Error("date() could not parse " + orvcore::Quote(args[0].text()));
    result = Value::Time(t);
    return {};
  });
}

// A second definition of a name replaces the first, date included. No lock is taken, so define all
// functions before other threads compile with the language.
void Language::Define(std::string name, Function f) { functions_[std::move(name)] = std::move(f); }

// Names are matched exactly, upper and lower case included. The parser turns the null into an
// "unknown function" error and stores any other pointer in the node, so the language must stay
// alive as long as its programs.
const Function* Language::Find(std::string_view name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : &it->second;
}

namespace {

// Entries are added but not removed, and they are shared pointers, so a compiled expression can
// keep its pattern without holding the lock.
struct RegexCache {
  orvcore::Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> map ORV_GUARDED_BY(mu);
};

RegexCache& regexCache() {
  static RegexCache* c = new RegexCache();  // never destroyed: used until exit
  return *c;
}

// Patterns may come from records (a field compared with =~), so the cache is
// bounded; beyond it patterns are compiled for each use.
constexpr size_t MaxCachedRegexes = 4096;

}  // namespace

// Looks up under the lock, compiles without it and takes it again to store, so a slow pattern does
// not hold up other threads. A pattern that does not compile is not remembered and fails anew each
// time.
orvcore::Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern) {
  auto& c = regexCache();
  {
    orvcore::MutexLock lk(c.mu);
    auto it = c.map.find(std::string(pattern));
    if (it != c.map.end()) return {it->second, {}};
  }
  re2::RE2::Options opts;
  // RE2 would otherwise log a bad pattern itself; the message is returned to the caller instead.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return {nullptr, orvcore::Error(re->error())};
  orvcore::MutexLock lk(c.mu);
  // Two threads may have compiled the same pattern meanwhile. emplace then keeps the first entry,
  // and each caller still gets a working one. When the cache is full, the new pattern is returned
  // without being stored.
  if (c.map.size() < MaxCachedRegexes) c.map.emplace(std::string(pattern), re);
  return {re, {}};
}

// Finds the pattern anywhere in the text: "err" matches "terror". Use ^ and $ to cover the whole
// text. Note the order of the arguments, pattern first.
orvcore::Result<bool> RegexMatch(std::string_view pattern, std::string_view text) {
  auto [re, err] = CompileRegex(pattern);
  if (err) return {false, err};
  return {re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re), {}};
}

}  // namespace orvexpr
