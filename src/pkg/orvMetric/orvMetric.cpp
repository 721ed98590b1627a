#include "pkg/orvMetric/orvMetric.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/lineprotocol/escape.h"
#include "pkg/orvCore/textform.h"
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
                     MapString(meta_), MapString(fields_), orv::UnixNano(tm_));
}

namespace {

using lineprotocol::detail::Context;
using lineprotocol::detail::EscapeName;
using lineprotocol::detail::EscapeQuoted;

size_t valueBound(const FieldValue& v) {
  if (KindOf(v) == ValueKind::String) return 2 * std::get<std::string>(v).size() + 2;
  return 40;
}

template <class I>
char* writeInt(char* p, I v, char suffix) {
  p = std::to_chars(p, p + 24, v).ptr;
  *p++ = suffix;
  return p;
}

char* writeValue(char* p, const FieldValue& v) {
  switch (KindOf(v)) {
    case ValueKind::Float64: return orv::WriteFloat64(p, std::get<double>(v));
    case ValueKind::Float32: return orv::WriteFloat64(p, static_cast<double>(std::get<float>(v)));
    case ValueKind::Int64: return writeInt(p, std::get<int64_t>(v), 'i');
    case ValueKind::Int32: return writeInt(p, std::get<int32_t>(v), 'i');
    case ValueKind::Int: return writeInt(p, std::get<PlainInt>(v).v, 'i');
    case ValueKind::Uint64: return writeInt(p, std::get<uint64_t>(v), 'u');
    case ValueKind::Uint32: return writeInt(p, std::get<uint32_t>(v), 'u');
    case ValueKind::Uint: return writeInt(p, std::get<PlainUint>(v).v, 'u');
    case ValueKind::String: return EscapeQuoted(p, std::get<std::string>(v));
    case ValueKind::Bool: {
      const char* t = std::get<bool>(v) ? "true" : "false";
      while (*t) *p++ = *t++;
      return p;
    }
    case ValueKind::None: break;  // left out by the caller
  }
  return p;
}

// Whether line protocol can carry the value: a value that is no value and a
// float that is not finite are left out.
bool carried(const FieldValue& v) {
  switch (KindOf(v)) {
    case ValueKind::None: return false;
    case ValueKind::Float64: return std::isfinite(std::get<double>(v));
    case ValueKind::Float32: return std::isfinite(std::get<float>(v));
    default: return true;
  }
}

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
  auto tagValue = [&](const std::string& k, const std::string& v) -> const std::string& {
    if (metaAsTags.empty()) return v;
    const bool* asTag = metaAsTags.find(k);
    const std::string* mv = (asTag && *asTag) ? meta_.find(k) : nullptr;
    return mv ? *mv : v;
  };
  size_t bound = 2 * name_.size() + 1 + 1 + 21 + 1;
  for (const auto& [k, v] : tags_) bound += 2 * (k.size() + tagValue(k, v).size()) + 2;
  for (const auto& [k, enabled] : metaAsTags) {
    if (!enabled || tags_.contains(k)) continue;
    if (const std::string* mv = meta_.find(k)) bound += 2 * (k.size() + mv->size()) + 2;
  }
  for (const auto& [k, v] : fields_) bound += 2 * k.size() + 2 + valueBound(v);

  const size_t old = out.size();
  out.resize(old + bound);
  char* const begin = out.data();
  char* p = EscapeName(begin + old, name_, Context::Measurement);
  if (!p) {
    out.resize(old);
    return orv::Error("invalid name " + orv::Quote(name_));
  }
  auto emitTag = [&](std::string_view k, std::string_view v) {
    if (k.empty() || v.empty()) return;
    char* const mark = p;
    *p++ = ',';
    char* e = EscapeName(p, k, Context::Key);
    if (e) {
      *e++ = '=';
      e = EscapeName(e, v, Context::Key);
    }
    p = e ? e : mark;
  };
  for (const auto& [k, v] : tags_) emitTag(k, tagValue(k, v));
  for (const auto& [k, enabled] : metaAsTags) {
    if (!enabled || tags_.contains(k)) continue;
    if (const std::string* mv = meta_.find(k)) emitTag(k, *mv);
  }
  bool anyField = false;
  for (const auto& [k, v] : fields_) {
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
    out.resize(old);
    return orv::Error("no serializable fields");
  }
  if (!orv::IsZero(tm_)) {
    *p++ = ' ';
    p = std::to_chars(p, p + 21, orv::UnixNano(tm_)).ptr;
  }
  *p++ = '\n';
  out.resize(static_cast<size_t>(p - begin));
  return orv::Error();
}

std::string OrvMetric::ToLineProtocol(const MetaAsTags& metaAsTags) const {
  std::string out;
  out.reserve(128);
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
    const std::string* mv = meta_.find(k);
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

// The maps are copied straight into the new record: no temporaries.
std::pair<OrvMetricPtr, orv::Error> New(std::string_view name, const TagMap& tags, const MetaMap& meta,
                                        const FieldMap& fields, orv::Time tm) {
  auto m = MakePooled<OrvMetric>();
  m->SetName(name);
  m->Tags() = tags;
  m->Meta() = meta;
  FieldMap& f = m->Fields();
  f.reserve(fields.size());
  for (const auto& [k, v] : fields) {
    if (KindOf(v) == ValueKind::None) continue;
    f.set(k, Normalize(v));
  }
  m->SetTime(tm);
  return {std::move(m), orv::Error()};
}

std::pair<OrvMetricPtr, orv::Error> New(std::string_view name, TagMap&& tags, MetaMap&& meta, FieldMap&& fields,
                                        orv::Time tm) {
  auto m = MakePooled<OrvMetric>();
  m->SetName(name);
  m->Tags() = std::move(tags);
  m->Meta() = std::move(meta);
  FieldMap& f = m->Fields();
  f.reserve(fields.size());
  for (auto& [k, v] : fields) {
    if (KindOf(v) == ValueKind::None) continue;
    f.set(k, Normalize(std::move(v)));
  }
  m->SetTime(tm);
  return {std::move(m), orv::Error()};
}

}  // namespace orvmetric
