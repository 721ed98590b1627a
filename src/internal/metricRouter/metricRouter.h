#pragma once
// The one place every record passes: host name tag, interval time stamp,
// drop rules, tag rules, rename, unit step, the interval cache.

#include <memory>
#include <string>
#include <utility>

#include "pkg/multiChanTicker/multiChanTicker.h"
#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvMetric/metricChan.h"

namespace metricrouter {

class MetricRouter {
 public:
  virtual ~MetricRouter() = default;
  virtual void AddCollectorInput(orvmetric::MetricChan in) = 0;
  virtual void AddReceiverInput(orvmetric::MetricChan in) = 0;
  virtual void AddOutput(orvmetric::MetricChan out) = 0;
  virtual void Start() = 0;
  // Returns after the forwarding thread stopped and the cache was closed.
  virtual void Close() = 0;
  // Rebuilds the rules from the router file at path and puts them in force
  // between two wake-ups of the forwarding thread, so no record is lost and
  // none is handled half under the old rules. A rule that does not compile
  // is reported and left out, as at start. Fails, changing nothing, when
  // the file cannot be read or a key whose change needs a restart
  // ("interval_timestamp", "num_cache_intervals", "interval_aggregates")
  // differs. Called from one thread at a time, after Start.
  virtual orvcore::Error Reload(const std::string& /*path*/) { return orvcore::Error("reload not supported"); }
};

std::pair<std::unique_ptr<MetricRouter>, orvcore::Error> New(std::shared_ptr<multichanticker::MultiChanTicker> ticker,
                                                         orvchan::WaitGroup* wg, const std::string& routerConfigFile);

}  // namespace metricrouter
