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
};

std::pair<std::unique_ptr<MetricRouter>, orv::Error> New(std::shared_ptr<multichanticker::MultiChanTicker> ticker,
                                                         orvchan::WaitGroup* wg, const std::string& routerConfigFile);

}  // namespace metricrouter
