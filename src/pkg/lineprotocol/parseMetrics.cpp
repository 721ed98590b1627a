/*
 * Collects what the pull decoder yields into owned values, and turns one such value into a record.
 * Each line is read in a fixed order: measurement, tags until an empty key, fields until an empty
 * key, then the time. The first error ends the parse.
 */
#include "pkg/lineprotocol/decoder.h"

// The decoder's lines as whole values: the Metric list of a text and the
// record of a Metric.

namespace lineprotocol {

orvmetric::FieldValue Value::ToFieldValue() const {
  switch (kind_) {
    case Kind::Int: return orvmetric::FieldValue(i_);
    case Kind::Uint: return orvmetric::FieldValue(u_);
    case Kind::Float: return orvmetric::FieldValue(f_);
    // Copies the text, so the field value does not depend on the storage behind s_.
    case Kind::String: return orvmetric::FieldValue(std::string(s_));
    case Kind::Bool: return orvmetric::FieldValue(b_);
  }
  return orvmetric::FieldValue();
}

orvcore::Result<std::vector<Metric>> ParseMetrics(std::string_view text, Precision p, orvcore::Time defaultTime) {
  std::vector<Metric> out;
  Decoder d(text);
  while (d.Next()) {
    Metric m;
    std::string_view name;
    // Every error return hands back the metrics finished so far along with the error; the line
    // being read is dropped, since m joins out only after its time is read.
    if (auto e = d.Measurement(name)) return {std::move(out), e};
    m.name.assign(name);
    for (;;) {
      std::string_view k, v;
      if (auto e = d.NextTag(k, v)) return {std::move(out), e};
      if (k.empty()) break;
      m.tags.emplace_back(std::string(k), std::string(v));
    }
    for (;;) {
      std::string_view k;
      Value v;
      if (auto e = d.NextField(k, v)) return {std::move(out), e};
      if (k.empty()) break;
      m.fields.emplace_back(std::string(k), v.ToFieldValue());
    }
    if (auto e = d.Time(p, defaultTime, m.time)) return {std::move(out), e};
    out.push_back(std::move(m));
  }
  // Next() returning false does not tell the end of the text from a failure, so the decoder's
  // error is looked at here.
  if (d.Err()) return {std::move(out), d.Err()};
  return {std::move(out), orvcore::Error()};
}

orvmetric::OrvMetricPtr FromInfluxMetric(const Metric& m) {
  // One sort for all entries: a line with many tags costs O(n log n).
  orvmetric::TagMap tags;
  // m is const, so its entries are copied and the Metric stays usable afterwards.
  tags.Assign(std::vector<orvmetric::TagMap::value_type>(m.tags.begin(), m.tags.end()));
  orvmetric::FieldMap fields;
  fields.Assign(std::vector<orvmetric::FieldMap::value_type>(m.fields.begin(), m.fields.end()));
  return std::make_shared<orvmetric::OrvMetric>(m.name, std::move(tags), orvmetric::MetaMap(), std::move(fields),
                                                m.time);
}

}  // namespace lineprotocol
