#pragma once
// The line protocol of a whole record, as the stdout sink writes it and the
// NATS sink's RecordEncoder (encoder.h) takes its parts: which tags a record
// carries with a sink's meta-as-tags set, and what line protocol leaves out.
//
// Tags are the record's, sorted; a meta key named in metaAsTags replaces a
// tag of the same key in place, the others follow the sorted tags in the
// set's order. Left out, so that the line reads back to the same texts: a
// tag or field key that line protocol cannot carry (empty, a control
// character, not UTF-8, a trailing backslash), a tag with an empty value, a
// value that is no value and a float that is not finite.
//
// Pure functions: safe on any thread for a record nobody changes.

#include <string>
#include <string_view>

#include "pkg/orvCore/error.h"
#include "pkg/orvMetric/orvMetric.h"

namespace lineprotocol {

// Appends the record's line with a nanosecond time stamp, ending in "\n", to
// out (no allocation when out has room); floats in their shortest form
// (0.5, 1e+06), unsigned integers with "u". Fails, with out unchanged, on a
// name that line protocol cannot carry (empty, a control character, not
// UTF-8, ending in a backslash, beginning with "#") and on a record with no
// field left: "invalid name \"...\"", "no serializable fields".
orvcore::Error AppendRecordLine(std::string& out, const orvmetric::OrvMetric& m, const orvmetric::MetaAsTags& metaAsTags);
// The same as a text of its own; empty for a record that cannot be written.
std::string RecordLine(const orvmetric::OrvMetric& m, const orvmetric::MetaAsTags& metaAsTags);

namespace detail {

// The value a record's tag k (own value v) is written with: a meta value
// named in metaAsTags replaces the tag's own.
inline const std::string& TagValue(const orvmetric::OrvMetric& m, const orvmetric::MetaAsTags& metaAsTags,
                                   const std::string& k, const std::string& v) {
  if (metaAsTags.empty()) return v;
  const bool* asTag = metaAsTags.find(k);
  const std::string* mv = (asTag && *asTag) ? m.FindMeta(k) : nullptr;
  return mv ? *mv : v;
}

// Calls fn(key, value) for every tag the record carries with metaAsTags, in
// the order above; empty and uncarried tags are fn's to leave out.
template <class Fn>
void ForEachRecordTag(const orvmetric::OrvMetric& m, const orvmetric::MetaAsTags& metaAsTags, Fn&& fn) {
  if (metaAsTags.empty()) {
    for (const auto& [k, v] : m.Tags()) fn(k, v);
    return;
  }
  for (const auto& [k, v] : m.Tags()) fn(k, TagValue(m, metaAsTags, k, v));
  for (const auto& [k, enabled] : metaAsTags) {
    if (!enabled || m.HasTag(k)) continue;
    if (const std::string* mv = m.FindMeta(k)) fn(k, *mv);
  }
}

// The errors of a record that cannot be written at all.
orvcore::Error InvalidName(std::string_view name);
orvcore::Error NoSerializableFields();

}  // namespace detail

}  // namespace lineprotocol
