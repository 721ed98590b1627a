/*
 * Turns unit texts such as "MB/s" into a prefix, a measure and an optional denominator, writes
 * them back as text, and rescales field values between prefixes. NewUnit looks in a process-wide
 * cache, guarded by a reader-writer lock, and falls back on parseUnit. PrepareUnit applies this to
 * one record: it reads the unit, gets a converter from GetUnitPrefixFactor, then replaces value
 * and unit together.
 */
#include "orvunits/orvUnits.h"

#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/orvMetric.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace orvunits {

namespace {

const re2::RE2& prefixUnitSplitRegex() {
  // Both groups may be empty: "MiB/s" splits into "Mi" and "B/s", "s" into "" and "s".
  static const re2::RE2* re = new re2::RE2("^([kKmMgGtTpPeEzZyY]?[i]?)(.*)");
  return *re;
}

Unit parseUnit(std::string_view text) {
  Unit u;
  std::string letters, rest;
  re2::StringPiece s(text.data(), text.size());
  if (!re2::RE2::PartialMatch(s, prefixUnitSplitRegex(), &letters, &rest)) return u;
  Prefix p = NewPrefix(letters);
  std::string_view first = rest, second;
  bool hasSecond = false;
  if (size_t slash = first.find('/'); slash != std::string_view::npos) {
    second = first.substr(slash + 1);
    first = first.substr(0, slash);
    // Only the text between the first and second slash counts as denominator.
    if (size_t more = second.find('/'); more != std::string_view::npos) second = second.substr(0, more);
    hasSecond = true;
  }
  Measure m = NewMeasure(first);
  // "packets", "percent", "events": their first letter is also a prefix letter.
  if (m == InvalidMeasure && (p == Peta || p == Exa)) {
    // Puts the split letter back: "packets" was cut into "p" and "ackets". Once the whole word is
    // recognised the prefix becomes 1, or the unit would carry a factor of 1e15.
    m = NewMeasure(letters + std::string(first));
    if (m != InvalidMeasure) p = Base;
  }
  Measure d = hasSecond ? NewMeasure(second) : InvalidMeasure;
  // A milli prefix on bytes or flops is taken as mega, so the factor goes from 1e-3 to 1e6; the
  // counted measures below get the same treatment.
  if ((m == Bytes || m == Flops) && p == Milli) p = Mega;
  // Percentages carry no scale: whatever prefix was split off, even an unknown one, is replaced by
  // 1.
  if (m == Percentage) p = Base;
  if ((m == Cycles || m == Requests || m == Packets || m == Events) && p == Milli) p = Mega;
  if (p.v != 0 && m.v != 0) {
    u = Unit(p, m);
    if (d.v != 0) u.AddUnitDenominator(d);
  }
  return u;
}

// Being transparent, the hash lets the map be searched with a string_view, so a cache hit builds
// no std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Unit texts come from records (receivers too), so the cache is bounded;
// beyond it texts are parsed on every call.
constexpr size_t MaxCachedUnits = 4096;

struct UnitCache {
  orvcore::SharedMutex mu;
  std::unordered_map<std::string, Unit, StringHash, std::equal_to<>> map ORV_GUARDED_BY(mu);
};

UnitCache& unitCache() {
  // Allocated once and never freed, so the cache stays usable while other static objects are
  // destroyed at exit.
  static UnitCache* c = new UnitCache();
  return *c;
}

template <class T>
T truncSigned(double d) {
  if (std::isnan(d)) return 0;
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // The test must be >=, since the largest int64_t has no exact double: hi rounds up to 2^63, and
  // casting that value back would be undefined.
  if (d >= hi) return std::numeric_limits<T>::max();
  if (d <= lo) return std::numeric_limits<T>::min();
  return static_cast<T>(d);
}

template <class T>
T truncUnsigned(double d) {
  // Written as a negation so that NaN ends here too, along with zero and negatives.
  if (!(d > 0)) return 0;
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (d >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

float narrow(double d) {
  // Casting a finite double beyond float's range is undefined, so such values become an infinity
  // of the same sign explicitly.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace

std::string Unit::Short() const {
  std::string s = prefix_.Short();
  s += measure_.Short();
  if (divMeasure_.v != 0) {
    s += '/';
    s += divMeasure_.Short();
  }
  return s;
}

std::string Unit::String() const {
  std::string s = prefix_.String();
  s += measure_.String();
  if (divMeasure_.v != 0) {
    s += '/';
    s += divMeasure_.String();
  }
  return s;
}

Unit NewUnit(std::string_view text) {
  UnitCache& c = unitCache();
  {
    orvcore::ReaderLock lk(c.mu);
    auto it = c.map.find(text);
    if (it != c.map.end()) return it->second;
  }
  // Parsing runs without a lock, so two threads may parse the same text; emplace then keeps the
  // first entry. Invalid results are cached as well.
  Unit u = parseUnit(text);
  orvcore::WriterLock lk(c.mu);
  if (c.map.size() < MaxCachedUnits) c.map.emplace(std::string(text), u);
  return u;
}

const Unit& INVALID_UNIT() {
  static const Unit u = NewUnit("foobar");
  return u;
}

orvmetric::FieldValue ConvertValue(const orvmetric::FieldValue& v, double factor) {
  using namespace orvmetric;
  switch (KindOf(v)) {
    case ValueKind::Float64: return FieldValue(std::get<double>(v) * factor);
    case ValueKind::Float32: return FieldValue(narrow(static_cast<double>(std::get<float>(v)) * factor));
    case ValueKind::Int64: return FieldValue(truncSigned<int64_t>(static_cast<double>(std::get<int64_t>(v)) * factor));
    // For example, an Int32 of 1500 with factor 0.001 becomes 1.5 and is stored as 1.
    case ValueKind::Int32: return FieldValue(truncSigned<int32_t>(static_cast<double>(std::get<int32_t>(v)) * factor));
    case ValueKind::Int:
      return FieldValue(PlainInt{truncSigned<int64_t>(static_cast<double>(std::get<PlainInt>(v).v) * factor)});
    case ValueKind::Uint64:
      return FieldValue(truncUnsigned<uint64_t>(static_cast<double>(std::get<uint64_t>(v)) * factor));
    case ValueKind::Uint32:
      return FieldValue(truncUnsigned<uint32_t>(static_cast<double>(std::get<uint32_t>(v)) * factor));
    case ValueKind::Uint:
      return FieldValue(PlainUint{truncUnsigned<uint64_t>(static_cast<double>(std::get<PlainUint>(v).v) * factor)});
    default: return v;
  }
}

std::pair<Conversion, Unit> GetUnitPrefixFactor(const Unit& in, Prefix out) {
  Unit u = NewUnit(in.Short());
  if (!u.Valid()) return {Conversion(), INVALID_UNIT()};
  u.SetPrefix(out);
  // From mega to kilo the factor is 1e6 / 1e3 = 1000, so 5 becomes 5000. The target must not be
  // the invalid prefix 0, which PrepareUnit rules out beforehand.
  double factor = in.GetPrefix().v / out.v;
  return {[factor](const orvmetric::FieldValue& v) { return ConvertValue(v, factor); }, u};
}

void PrepareUnit(orvmetric::OrvMetric& m, bool normalizeUnits, const orvcore::FlatMap<std::string>& changeUnitPrefix) {
  if (normalizeUnits) {
    if (const std::string* unit = m.FindMeta("unit")) {
      Unit u = NewUnit(*unit);
      if (u.Valid()) m.AddMeta("unit", u.Short());
    }
  }
  const std::string* target = changeUnitPrefix.find(m.Name());
  if (!target) return;
  Prefix p = NewPrefix(*target);
  // Looked up afresh, because the normalisation above may have rewritten the unit.
  const std::string* unit = m.FindMeta("unit");
  if (!unit || p.v == 0) return;
  Unit in = NewUnit(*unit);
  if (!in.Valid()) return;
  orvlogger::ComponentDebug("MetricRouter", "Change prefix to", *target, "for metric", m.Name());
  auto [conv, out] = GetUnitPrefixFactor(in, p);
  if (!conv || !out.Valid()) return;
  orvmetric::FieldValue* value = m.Fields().find("value");
  // Without a "value" field the unit must stay as it is, or it would no longer describe the
  // record.
  if (!value) return;
  *value = conv(*value);
  m.AddMeta("unit", out.Short());
}

}  // namespace orvunits
