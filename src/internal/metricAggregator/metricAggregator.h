#pragma once
// Computes derived records once per interval: each rule selects records of
// the interval with a condition, collects their "value" fields into a list,
// evaluates a function over that list and emits one record with the rule's
// name, tags and meta, stamped with the start of the interval.
//
// Threading: AddAggregation and DeleteAggregation run during start-up,
// before the interval cache starts; Eval runs on the cache's worker thread.
// Eval never waits for the consumer of its output queue: a result that finds
// the queue full is discarded, counted and logged.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"
#include "pkg/orvCore/timeutil.h"
#include "pkg/orvMetric/metricChan.h"
#include "pkg/orvMetric/orvMetric.h"

namespace metricaggregator {

// One aggregation rule as the router configuration gives it.
struct MetricAggregatorIntervalConfig {
  std::string Name;       // "name": name of the result record, identifies the rule
  std::string Function;   // "function": expression over "values" (and "metrics")
  std::string Condition;  // "if": expression that selects records via "metric"
  orvmetric::TagMap Tags;   // "tags": a value "<copy>" copies the tag of the matches
  orvmetric::MetaMap Meta;  // "meta": the same for meta entries
};

class MetricAggregator {
 public:
  virtual ~MetricAggregator() = default;
  // Adds a rule, or replaces the rule of the same name in its place. A
  // condition or function that does not compile is logged and returned.
  virtual orvcore::Error AddAggregation(const std::string& name, const std::string& function,
                                    const std::string& condition, const orvmetric::TagMap& tags,
                                    const orvmetric::MetaMap& meta) = 0;
  // Removes the first rule with that name.
  virtual orvcore::Error DeleteAggregation(const std::string& name) = 0;
  // Evaluates every rule over the records of one interval and puts the
  // results into the output queue without waiting.
  virtual void Eval(orvcore::Time starttime, orvcore::Time endtime, const std::vector<orvmetric::OrvMetricPtr>& metrics) = 0;
  virtual orvcore::Error Init(orvmetric::MetricChan output) = 0;

  // Rules in their order (for inspection).
  virtual std::vector<MetricAggregatorIntervalConfig> Rules() const = 0;
  // Results discarded since Init because the output queue was full.
  virtual uint64_t Discarded() const = 0;
};

orvcore::Result<std::unique_ptr<MetricAggregator>> NewAggregator(orvmetric::MetricChan output);

}  // namespace metricaggregator
