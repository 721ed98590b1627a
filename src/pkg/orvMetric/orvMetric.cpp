/*
 * Builds metric records, brings their field values to the stored kinds, and renders records and
 * values as text or as a Point. Each builder takes a pooled record, fills in name, tags, meta and
 * fields, and normalises the fields in the record itself. The builders differ in whether tags and
 * fields are copied or moved, and whether the meta belongs to the record or is shared.
 * InternedMeta supplies maps for the sharing builders from one process-wide list under a lock; the
 * rest works only on its arguments.
 */
#include "pkg/orvMetric/orvMetric.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/orvCore/textform.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvMetric/recordPool.h"

namespace orvmetric {

// Widening keeps the value but not the look of a float: 0.1f becomes the double
// 0.10000000149011612. None, texts, booleans and the 64-bit kinds come back as they are.
FieldValue Normalize(const FieldValue& v) {
  switch (KindOf(v)) {
    case ValueKind::Float32: return FieldValue(static_cast<double>(std::get<float>(v)));
    case ValueKind::Int32: return FieldValue(static_cast<int64_t>(std::get<int32_t>(v)));
    case ValueKind::Int: return FieldValue(std::get<PlainInt>(v).v);
    case ValueKind::Uint32: return FieldValue(static_cast<uint64_t>(std::get<uint32_t>(v)));
    case ValueKind::Uint: return FieldValue(std::get<PlainUint>(v).v);
    default: return v;
  }
}

// Spares the copy of a text by moving it out. The narrow kinds go to the const overload; without
// the cast back to a const reference the choice of overload would rest on the argument's value
// category alone.
FieldValue Normalize(FieldValue&& v) {
  switch (KindOf(v)) {
    case ValueKind::Float32:
    case ValueKind::Int32:
    case ValueKind::Int:
    case ValueKind::Uint32:
    case ValueKind::Uint: return Normalize(static_cast<const FieldValue&>(v));
    default: return std::move(v);
  }
}

// On false, out keeps its old value, so test the result before using it. 64-bit integers beyond
// 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
bool AsFloat64(const FieldValue& v, double& out) {
  switch (KindOf(v)) {
    case ValueKind::Float64: out = std::get<double>(v); return true;
    case ValueKind::Float32: out = static_cast<double>(std::get<float>(v)); return true;
    case ValueKind::Int64: out = static_cast<double>(std::get<int64_t>(v)); return true;
    case ValueKind::Int32: out = static_cast<double>(std::get<int32_t>(v)); return true;
    case ValueKind::Int: out = static_cast<double>(std::get<PlainInt>(v).v); return true;
    case ValueKind::Uint64: out = static_cast<double>(std::get<uint64_t>(v)); return true;
    case ValueKind::Uint32: out = static_cast<double>(std::get<uint32_t>(v)); return true;
    case ValueKind::Uint: out = static_cast<double>(std::get<PlainUint>(v).v); return true;
    case ValueKind::Bool: out = std::get<bool>(v) ? 1.0 : 0.0; return true;
    default: return false;
  }
}

namespace {
template <class I>
void appendInt(std::string& out, I v) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room and its error code needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace

void AppendValue(std::string& out, const FieldValue& v) {
  switch (KindOf(v)) {
    case ValueKind::None: out += "<nil>"; break;
    case ValueKind::Float64: orvcore::AppendFloat64(out, std::get<double>(v)); break;
    case ValueKind::Float32: orvcore::AppendFloat32(out, std::get<float>(v)); break;
    case ValueKind::Int64: appendInt(out, std::get<int64_t>(v)); break;
    case ValueKind::Int32: appendInt(out, std::get<int32_t>(v)); break;
    case ValueKind::Int: appendInt(out, std::get<PlainInt>(v).v); break;
    case ValueKind::Uint64: appendInt(out, std::get<uint64_t>(v)); break;
    case ValueKind::Uint32: appendInt(out, std::get<uint32_t>(v)); break;
    case ValueKind::Uint: appendInt(out, std::get<PlainUint>(v).v); break;
    case ValueKind::String: out += std::get<std::string>(v); break;
    case ValueKind::Bool: out += std::get<bool>(v) ? "true" : "false"; break;
  }
}

std::string ToString(const FieldValue& v) {
  std::string s;
  AppendValue(s, v);
  return s;
}

// Entries appear in the map's own iteration order, and nothing is escaped, so a space or colon
// inside a value looks like a separator. An empty map gives "map[]".
std::string MapString(const orvcore::FlatMap<std::string>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ' ';
    first = false;
    s += k;
    s += ':';
    s += v;
  }
  s += ']';
  return s;
}

std::string MapString(const FieldMap& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ' ';
    first = false;
    s += k;
    s += ':';
    AppendValue(s, v);
  }
  s += ']';
  return s;
}

void AppendItem(std::string& out, const OrvMetric& v) { out += v.String(); }
void AppendItem(std::string& out, const ConstOrvMetricPtr& v) { out += v ? v->String() : "<nil>"; }
void AppendItem(std::string& out, const FieldValue& v) { AppendValue(out, v); }

std::string OrvMetric::String() const {
  // In this const method Meta() is the read-only overload, so printing a record reads a shared
  // meta in place and does not give the record its own copy.
  return fmt::format("Name: {}, Tags: {}, Meta: {}, fields: {}, Timestamp: {}", name_, MapString(tags_),
                     MapString(Meta()), MapString(fields_), orvcore::UnixNano(tm_));
}

// An enabled meta key wins over a tag of the same name: with tag host=a, meta host=b and host
// enabled, the point has the single tag host=b. Enabled keys the record has no meta for add
// nothing.
Point OrvMetric::ToPoint(const MetaAsTags& metaAsTags) const {
  Point p;
  p.measurement = name_;
  p.tags.reserve(tags_.size() + metaAsTags.size());
  for (const auto& kv : tags_) p.tags.emplace_back(kv.first, kv.second);
  for (const auto& [k, enabled] : metaAsTags) {
    if (!enabled) continue;
    const std::string* mv = FindMeta(k);
    if (!mv) continue;
    bool replaced = false;
    for (auto& t : p.tags) {
      if (t.first == k) {
        t.second = *mv;
        replaced = true;
        break;
      }
    }
    if (!replaced) p.tags.emplace_back(k, *mv);
  }
  p.fields.reserve(fields_.size());
  for (const auto& [k, v] : fields_) {
    // AddField stores values as given, so a record can hold None or narrow kinds even after New;
    // they are dropped or widened again here.
    if (KindOf(v) == ValueKind::None) continue;
    p.fields.emplace_back(k, Normalize(v));
  }
  p.time = tm_;
  return p;
}

namespace {

// New's conversion, in place on the record's own copy of the fields.
void normalizeFields(FieldMap& fields) {
  // Erasing waits until the walk over the map is finished; this pass only notes that there is
  // something to erase.
  bool none = false;
  for (auto& e : fields) {
    switch (KindOf(e.second)) {
      case ValueKind::None: none = true; break;
      case ValueKind::Float32:
      case ValueKind::Int32:
      case ValueKind::Int:
      case ValueKind::Uint32:
      case ValueKind::Uint: e.second = Normalize(static_cast<const FieldValue&>(e.second)); break;
      default: break;
    }
  }
  // Every erase ends the walk and a new one begins, so no iterator is used after the map has
  // changed. Two None fields take three passes, the last finding nothing and ending the loop.
  while (none) {
    none = false;
    for (const auto& e : fields) {
      if (KindOf(e.second) == ValueKind::None) {
        fields.erase(e.first);
        none = true;
        break;
      }
    }
  }
}

}  // namespace

// The maps are copied straight into the new record: no temporaries.
orvcore::Result<OrvMetricPtr> New(std::string_view name, const TagMap& tags, const MetaMap& meta,
                                        const FieldMap& fields, orvcore::Time tm) {
  auto m = MakePooled<OrvMetric>();
  m->SetName(name);
  m->Tags() = tags;
  m->Meta() = meta;
  m->Fields() = fields;
  // Runs on the record's copy, so the caller's map keeps its original kinds and its None entries.
  normalizeFields(m->Fields());
  m->SetTime(tm);
  return {std::move(m), orvcore::Error()};
}

orvcore::Result<OrvMetricPtr> New(std::string_view name, TagMap&& tags, MetaMap&& meta, FieldMap&& fields,
                                        orvcore::Time tm) {
  auto m = MakePooled<OrvMetric>();
  m->SetName(name);
  m->Tags() = std::move(tags);
  m->Meta() = std::move(meta);
  m->Fields() = std::move(fields);
  normalizeFields(m->Fields());
  m->SetTime(tm);
  return {std::move(m), orvcore::Error()};
}

namespace {

struct MetaRegistry {
  orvcore::Mutex mu;
  // Held by pointer because callers keep the maps' addresses: when the vector grows, the pointers
  // move but the maps stay where they are.
  std::vector<std::unique_ptr<const MetaMap>> interned ORV_GUARDED_BY(mu);
};

// A shared pointer without a use count (the aliasing form with no owner).
std::shared_ptr<const MetaMap> uncounted(const MetaMap* m) {
  // The result tests as non-null and points at m, yet its use_count is 0 and it never frees the
  // map, so m must outlive every copy.
  return std::shared_ptr<const MetaMap>(std::shared_ptr<const MetaMap>(), m);
}

}  // namespace

// Each call takes the lock and compares against the list entry by entry, so call it once per
// producer and keep the result, not once per record.
std::shared_ptr<const MetaMap> InternedMeta(const MetaMap& meta) {
  constexpr size_t kMaxInterned = 64;
  static MetaRegistry r;
  orvcore::MutexLock lk(r.mu);
  for (const auto& m : r.interned) {
    if (*m == meta) return uncounted(m.get());
  }
  // With 64 maps listed, a 65th distinct one is not remembered: every call for it makes a fresh
  // copy, freed with its last user.
  if (r.interned.size() >= kMaxInterned) return std::make_shared<const MetaMap>(meta);
  r.interned.push_back(std::make_unique<const MetaMap>(meta));
  return uncounted(r.interned.back().get());
}

orvcore::Result<OrvMetricPtr> NewWithSharedMeta(std::string_view name, TagMap&& tags,
                                                      std::shared_ptr<const MetaMap> meta, FieldMap&& fields,
                                                      orvcore::Time tm) {
  auto m = MakePooled<OrvMetric>();
  m->SetName(name);
  m->Tags() = std::move(tags);
  // Only the pointer is handed over; the record copies the map if its meta is changed later.
  m->ShareMeta(std::move(meta));
  m->Fields() = std::move(fields);
  normalizeFields(m->Fields());
  m->SetTime(tm);
  return {std::move(m), orvcore::Error()};
}

// Leaves the caller's tags and fields intact for reuse, at the price of copying both; the meta is
// still shared.
orvcore::Result<OrvMetricPtr> NewWithSharedMeta(std::string_view name, const TagMap& tags,
                                                      std::shared_ptr<const MetaMap> meta, const FieldMap& fields,
                                                      orvcore::Time tm) {
  auto m = MakePooled<OrvMetric>();
  m->SetName(name);
  m->Tags() = tags;
  m->ShareMeta(std::move(meta));
  m->Fields() = fields;
  normalizeFields(m->Fields());
  m->SetTime(tm);
  return {std::move(m), orvcore::Error()};
}

}  // namespace orvmetric
