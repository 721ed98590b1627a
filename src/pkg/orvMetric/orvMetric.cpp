#include "pkg/orvMetric/orvMetric.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/lineprotocol/encoderFormat.h"
#include "pkg/lineprotocol/escape.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvMetric/recordPool.h"

namespace orvmetric {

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
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace

void AppendValue(std::string& out, const FieldValue& v) {
  switch (KindOf(v)) {
    case ValueKind::None: out += "<nil>"; break;
    case ValueKind::Float64: orv::AppendFloat64(out, std::get<double>(v)); break;
    case ValueKind::Float32: orv::AppendFloat32(out, std::get<float>(v)); break;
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

std::string MapString(const orv::FlatMap<std::string>& m) {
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

std::string OrvMetric::String() const {
  return fmt::format("Name: {}, Tags: {}, Meta: {}, fields: {}, Timestamp: {}", name_, MapString(tags_),
                     MapString(Meta()), MapString(fields_), orv::UnixNano(tm_));
}

namespace {

using lineprotocol::detail::Context;
using lineprotocol::detail::EscapeName;
using lineprotocol::detail::EscapeQuoted;
using lineprotocol::detail::WriteFloat;
using lineprotocol::detail::WriteInt;
using lineprotocol::detail::WriteUint;

size_t valueBound(const FieldValue& v) {
  if (KindOf(v) == ValueKind::String) return 2 * std::get<std::string>(v).size() + 2;
  return lineprotocol::detail::kFloatRoom;
}

char* withSuffix(char* p, char suffix) {
  *p++ = suffix;
  return p;
}

char* writeValue(char* p, const FieldValue& v) {
  switch (KindOf(v)) {
    case ValueKind::Float64: return WriteFloat(p, *std::get_if<double>(&v));
    case ValueKind::Float32: return WriteFloat(p, static_cast<double>(*std::get_if<float>(&v)));
    case ValueKind::Int64: return withSuffix(WriteInt(p, *std::get_if<int64_t>(&v)), 'i');
    case ValueKind::Int32: return withSuffix(WriteInt(p, *std::get_if<int32_t>(&v)), 'i');
    case ValueKind::Int: return withSuffix(WriteInt(p, std::get_if<PlainInt>(&v)->v), 'i');
    case ValueKind::Uint64: return withSuffix(WriteUint(p, *std::get_if<uint64_t>(&v)), 'u');
    case ValueKind::Uint32: return withSuffix(WriteUint(p, *std::get_if<uint32_t>(&v)), 'u');
    case ValueKind::Uint: return withSuffix(WriteUint(p, std::get_if<PlainUint>(&v)->v), 'u');
    case ValueKind::String: return EscapeQuoted(p, *std::get_if<std::string>(&v));
    case ValueKind::Bool:
      if (*std::get_if<bool>(&v)) {
        std::memcpy(p, "true", 4);
        return p + 4;
      }
      std::memcpy(p, "false", 5);
      return p + 5;
    case ValueKind::None: break;  // left out by the caller
  }
  return p;
}

// Whether line protocol can carry the value: a value that is no value and a
// float that is not finite are left out.
bool carried(const FieldValue& v) {
  switch (KindOf(v)) {
    case ValueKind::None: return false;
    case ValueKind::Float64: return std::isfinite(*std::get_if<double>(&v));
    case ValueKind::Float32: return std::isfinite(*std::get_if<float>(&v));
    default: return true;
  }
}

// The value a tag is written with: a meta value named in metaAsTags
// replaces the tag's own.
const std::string& tagValue(const OrvMetric& m, const MetaAsTags& metaAsTags, const std::string& k,
                            const std::string& v) {
  if (metaAsTags.empty()) return v;
  const bool* asTag = metaAsTags.find(k);
  const std::string* mv = (asTag && *asTag) ? m.FindMeta(k) : nullptr;
  return mv ? *mv : v;
}

// An upper bound of the length of the record's line.
size_t lineBound(const OrvMetric& m, const MetaAsTags& metaAsTags) {
  size_t bound = 2 * m.Name().size() + 1 + 1 + lineprotocol::detail::kIntRoom + 1;
  if (metaAsTags.empty()) {
    for (const auto& [k, v] : m.Tags()) bound += 2 * (k.size() + v.size()) + 2;
  } else {
    for (const auto& [k, v] : m.Tags()) bound += 2 * (k.size() + tagValue(m, metaAsTags, k, v).size()) + 2;
    for (const auto& [k, enabled] : metaAsTags) {
      if (!enabled || m.HasTag(k)) continue;
      if (const std::string* mv = m.FindMeta(k)) bound += 2 * (k.size() + mv->size()) + 2;
    }
  }
  for (const auto& [k, v] : m.Fields()) bound += 2 * k.size() + 2 + valueBound(v);
  return bound;
}

// Writes ",k=v" at p; a tag that line protocol cannot carry, or with an
// empty value, is left out.
char* writeTag(char* p, std::string_view k, std::string_view v) {
  if (k.empty() || v.empty()) return p;
  p[0] = ',';
  char* e = EscapeName(p + 1, k, Context::Key);
  if (!e) return p;
  *e++ = '=';
  e = EscapeName(e, v, Context::Key);
  return e ? e : p;
}

}  // namespace

namespace {

enum class LineFault : uint8_t { None, Name, NoField };

// Writes the record's line at p, which has room for lineBound bytes; returns
// the end, or nullptr and the fault.
char* writeLine(char* p, const OrvMetric& m, const MetaAsTags& metaAsTags, LineFault& fault) {
  p = EscapeName(p, m.Name(), Context::Measurement);
  if (!p) {
    fault = LineFault::Name;
    return nullptr;
  }
  if (metaAsTags.empty()) {
    for (const auto& [k, v] : m.Tags()) p = writeTag(p, k, v);
  } else {
    for (const auto& [k, v] : m.Tags()) p = writeTag(p, k, tagValue(m, metaAsTags, k, v));
    for (const auto& [k, enabled] : metaAsTags) {
      if (!enabled || m.HasTag(k)) continue;
      if (const std::string* mv = m.FindMeta(k)) p = writeTag(p, k, *mv);
    }
  }
  bool anyField = false;
  for (const auto& [k, v] : m.Fields()) {
    if (!carried(v)) continue;
    char* const mark = p;
    *p++ = anyField ? ',' : ' ';
    char* e = EscapeName(p, k, Context::Key);
    if (!e) {
      p = mark;
      continue;
    }
    *e++ = '=';
    p = writeValue(e, v);
    anyField = true;
  }
  if (!anyField) {
    fault = LineFault::NoField;
    return nullptr;
  }
  if (!orv::IsZero(m.Time())) {
    *p++ = ' ';
    p = WriteInt(p, orv::UnixNano(m.Time()));
  }
  *p++ = '\n';
  return p;
}

// Lines up to this bound are written on the stack and appended in one copy,
// rather than into a string first grown (and zeroed) to the bound.
constexpr size_t kStackLine = 1024;

}  // namespace

orv::Error OrvMetric::AppendLineProtocol(std::string& out, const MetaAsTags& metaAsTags) const {
  // Tags are kept sorted; a meta key named in metaAsTags replaces a tag of
  // the same key in place, others follow the sorted tags. The line is
  // written into room reserved once, from an upper bound of its length.
  // Escaping and what is left out are those of the codec's encoders, so the
  // line reads back to the same texts: a tag or field key that line protocol
  // cannot carry (empty, a control character, not UTF-8, a trailing
  // backslash) is left out, as is a tag with an empty value, a value that is
  // no value and a float that is not finite.
  const size_t bound = lineBound(*this, metaAsTags);
  LineFault fault = LineFault::None;
  if (bound <= kStackLine) {
    char buf[kStackLine];
    if (char* end = writeLine(buf, *this, metaAsTags, fault)) {
      out.append(buf, static_cast<size_t>(end - buf));
      return orv::Error();
    }
  } else {
    const size_t old = out.size();
    out.resize(old + bound);
    char* end = writeLine(out.data() + old, *this, metaAsTags, fault);
    out.resize(end ? static_cast<size_t>(end - out.data()) : old);
    if (end) return orv::Error();
  }
  if (fault == LineFault::Name) return orv::Error("invalid name " + orv::Quote(name_));
  return orv::Error("no serializable fields");
}

std::string OrvMetric::ToLineProtocol(const MetaAsTags& metaAsTags) const {
  std::string out;
  out.reserve(lineBound(*this, metaAsTags));
  (void)AppendLineProtocol(out, metaAsTags);
  return out;
}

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
    if (KindOf(v) == ValueKind::None) continue;
    p.fields.emplace_back(k, Normalize(v));
  }
  p.time = tm_;
  return p;
}

namespace {

// New's conversion, in place on the record's own copy of the fields.
void normalizeFields(FieldMap& fields) {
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
std::pair<OrvMetricPtr, orv::Error> New(std::string_view name, const TagMap& tags, const MetaMap& meta,
                                        const FieldMap& fields, orv::Time tm) {
  auto m = MakePooled<OrvMetric>();
  m->SetName(name);
  m->Tags() = tags;
  m->Meta() = meta;
  m->Fields() = fields;
  normalizeFields(m->Fields());
  m->SetTime(tm);
  return {std::move(m), orv::Error()};
}

std::pair<OrvMetricPtr, orv::Error> New(std::string_view name, TagMap&& tags, MetaMap&& meta, FieldMap&& fields,
                                        orv::Time tm) {
  auto m = MakePooled<OrvMetric>();
  m->SetName(name);
  m->Tags() = std::move(tags);
  m->Meta() = std::move(meta);
  m->Fields() = std::move(fields);
  normalizeFields(m->Fields());
  m->SetTime(tm);
  return {std::move(m), orv::Error()};
}

namespace {

struct MetaRegistry {
  orv::Mutex mu;
  std::vector<std::unique_ptr<const MetaMap>> interned ORV_GUARDED_BY(mu);
};

// A shared pointer without a use count (the aliasing form with no owner).
std::shared_ptr<const MetaMap> uncounted(const MetaMap* m) {
  return std::shared_ptr<const MetaMap>(std::shared_ptr<const MetaMap>(), m);
}

}  // namespace

std::shared_ptr<const MetaMap> InternedMeta(const MetaMap& meta) {
  constexpr size_t kMaxInterned = 64;
  static MetaRegistry r;
  orv::MutexLock lk(r.mu);
  for (const auto& m : r.interned) {
    if (*m == meta) return uncounted(m.get());
  }
  if (r.interned.size() >= kMaxInterned) return std::make_shared<const MetaMap>(meta);
  r.interned.push_back(std::make_unique<const MetaMap>(meta));
  return uncounted(r.interned.back().get());
}

std::pair<OrvMetricPtr, orv::Error> NewWithSharedMeta(std::string_view name, TagMap&& tags,
                                                      std::shared_ptr<const MetaMap> meta, FieldMap&& fields,
                                                      orv::Time tm) {
  auto m = MakePooled<OrvMetric>();
  m->SetName(name);
  m->Tags() = std::move(tags);
  m->ShareMeta(std::move(meta));
  m->Fields() = std::move(fields);
  normalizeFields(m->Fields());
  m->SetTime(tm);
  return {std::move(m), orv::Error()};
}

std::pair<OrvMetricPtr, orv::Error> NewWithSharedMeta(std::string_view name, const TagMap& tags,
                                                      std::shared_ptr<const MetaMap> meta, const FieldMap& fields,
                                                      orv::Time tm) {
  auto m = MakePooled<OrvMetric>();
  m->SetName(name);
  m->Tags() = tags;
  m->ShareMeta(std::move(meta));
  m->Fields() = fields;
  normalizeFields(m->Fields());
  m->SetTime(tm);
  return {std::move(m), orv::Error()};
}

}  // namespace orvmetric
