/*
 * Builds metric records and moves them into the output channel, the last step of a collector's
 * reading. The type of the meta argument, map or shared pointer, picks the overload.
 */
#include "collectors/metricCollector.h"

namespace collectors {

void metricCollector::Send(const MetricChan& out, std::string_view metricName, const orvmetric::TagMap& tags,
                           const orvmetric::MetaMap& meta, const orvmetric::FieldMap& fields, orvcore::Time t) {
  auto [m, err] = orvmetric::New(metricName, tags, meta, fields, t);
  // The caller gets no sign that a record was dropped.
  if (err) return;
  out->Send(std::move(m));
}

void metricCollector::Send(const MetricChan& out, std::string_view metricName, const orvmetric::TagMap& tags,
                           const std::shared_ptr<const orvmetric::MetaMap>& meta, const orvmetric::FieldMap& fields,
                           orvcore::Time t) {
  auto [m, err] = orvmetric::NewWithSharedMeta(metricName, tags, meta, fields, t);
  if (err) return;
  out->Send(std::move(m));
}

}  // namespace collectors
