#include "pkg/lineprotocol/recordLine.h"

#include <cmath>
#include <cstring>

#include "pkg/lineprotocol/encoderFormat.h"
#include "pkg/lineprotocol/escape.h"
#include "pkg/orvCore/textform.h"

namespace lineprotocol {

namespace detail {

orvcore::Error InvalidName(std::string_view name) { return orvcore::Error("invalid name " + orvcore::Quote(name)); }
orvcore::Error NoSerializableFields() { return orvcore::Error("no serializable fields"); }

}  // namespace detail

namespace {

using orvmetric::FieldValue;
using orvmetric::MetaAsTags;
using orvmetric::OrvMetric;
using orvmetric::PlainInt;
using orvmetric::PlainUint;
using orvmetric::ValueKind;
using detail::Context;
using detail::EscapeName;
using detail::EscapeQuoted;
using detail::WriteFloat;
using detail::WriteInt;
using detail::WriteUint;

size_t valueBound(const FieldValue& v) {
  if (KindOf(v) == ValueKind::String) return 2 * std::get<std::string>(v).size() + 2;
  return detail::kFloatRoom;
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

// An upper bound of the length of the record's line.
size_t lineBound(const OrvMetric& m, const MetaAsTags& metaAsTags) {
  size_t bound = 2 * m.Name().size() + 1 + 1 + detail::kIntRoom + 1;
  // The loops of ForEachRecordTag, written out: this runs for every record
  // the stdout sink writes, and the plain loops keep the bound in a register.
  if (metaAsTags.empty()) {
    for (const auto& [k, v] : m.Tags()) bound += 2 * (k.size() + v.size()) + 2;
  } else {
    for (const auto& [k, v] : m.Tags()) bound += 2 * (k.size() + detail::TagValue(m, metaAsTags, k, v).size()) + 2;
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

enum class LineFault : uint8_t { None, Name, NoField };

// Writes the record's line at p, which has room for lineBound bytes; returns
// the end, or nullptr and the fault.
char* writeLine(char* p, const OrvMetric& m, const MetaAsTags& metaAsTags, LineFault& fault) {
  p = EscapeName(p, m.Name(), Context::Measurement);
  if (!p) {
    fault = LineFault::Name;
    return nullptr;
  }
  // ForEachRecordTag written out, as in lineBound.
  if (metaAsTags.empty()) {
    for (const auto& [k, v] : m.Tags()) p = writeTag(p, k, v);
  } else {
    for (const auto& [k, v] : m.Tags()) p = writeTag(p, k, detail::TagValue(m, metaAsTags, k, v));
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
  if (!orvcore::IsZero(m.Time())) {
    *p++ = ' ';
    p = WriteInt(p, orvcore::UnixNano(m.Time()));
  }
  *p++ = '\n';
  return p;
}

// Lines up to this bound are written on the stack and appended in one copy,
// rather than into a string first grown (and zeroed) to the bound.
constexpr size_t kStackLine = 1024;

}  // namespace

orvcore::Error AppendRecordLine(std::string& out, const OrvMetric& m, const MetaAsTags& metaAsTags) {
  // The line is written into room reserved once, from an upper bound of its
  // length.
  const size_t bound = lineBound(m, metaAsTags);
  LineFault fault = LineFault::None;
  if (bound <= kStackLine) {
    char buf[kStackLine];
    if (char* end = writeLine(buf, m, metaAsTags, fault)) {
      out.append(buf, static_cast<size_t>(end - buf));
      return orvcore::Error();
    }
  } else {
    const size_t old = out.size();
    out.resize(old + bound);
    char* end = writeLine(out.data() + old, m, metaAsTags, fault);
    out.resize(end ? static_cast<size_t>(end - out.data()) : old);
    if (end) return orvcore::Error();
  }
  if (fault == LineFault::Name) return detail::InvalidName(m.Name());
  return detail::NoSerializableFields();
}

std::string RecordLine(const OrvMetric& m, const MetaAsTags& metaAsTags) {
  std::string out;
  out.reserve(lineBound(m, metaAsTags));
  (void)AppendRecordLine(out, m, metaAsTags);
  return out;
}

}  // namespace lineprotocol
