#pragma once
// Keeps the collector records the router handles, grouped by interval, in a
// ring of periods whose storage is reused from one interval to the next, and
// lets the aggregation engine evaluate each interval when the ticker ends it.
//
// Threading: Add runs on the router's forwarding thread, the tick handling on
// the cache's own worker; one lock serialises them. The engine evaluates a
// copy of the finished interval outside the lock, so Add never waits for an
// evaluation. Close runs on the shutdown thread and meets the worker only
// through its done queue; the owner waits on the wait group for the worker's
// end.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/multiChanTicker/multiChanTicker.h"
#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"
#include "pkg/orvMetric/metricChan.h"
#include "pkg/orvMetric/orvMetric.h"

namespace metricrouter {

// One interval as GetPeriod returns it.
struct CachePeriod {
  orvcore::Time startstamp;
  orvcore::Time stopstamp;
  std::vector<orvmetric::OrvMetricPtr> metrics;
};

class MetricCache {
 public:
  virtual ~MetricCache() = default;
  // Adds a record to the current period.
  virtual void Add(const orvmetric::OrvMetricPtr& m) = 0;
  // Passed on to the aggregation engine.
  virtual orvcore::Error AddAggregation(const std::string& name, const std::string& function,
                                    const std::string& condition, const orvmetric::TagMap& tags,
                                    const orvmetric::MetaMap& meta) = 0;
  // Asks the worker to end; does not wait for it (wait on the wait group).
  virtual void Close() = 0;
  virtual orvcore::Error DeleteAggregation(const std::string& name) = 0;
  // The period age places before the current one (0 is the current); for an
  // age out of range the current time twice and no records.
  virtual CachePeriod GetPeriod(int age) = 0;
  virtual orvcore::Error Init(orvmetric::MetricChan output, std::shared_ptr<multichanticker::MultiChanTicker> ticker,
                          orvchan::WaitGroup* wg, int numPeriods) = 0;
  // Registers the tick queue with the ticker and starts the worker.
  virtual void Start() = 0;
};

std::pair<std::unique_ptr<MetricCache>, orvcore::Error> NewCache(orvmetric::MetricChan output,
                                                             std::shared_ptr<multichanticker::MultiChanTicker> ticker,
                                                             orvchan::WaitGroup* wg, int numPeriods);

}  // namespace metricrouter
