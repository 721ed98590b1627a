#pragma once
// Hands every record from its input queue to all configured sinks.

#include <memory>
#include <string>
#include <utility>

#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvMetric/metricChan.h"

namespace sinks {

class SinkManager {
 public:
  virtual ~SinkManager() = default;
  virtual void AddInput(orvmetric::MetricChan in) = 0;
  virtual void Start() = 0;
  // Returns after the worker stopped and every sink was closed.
  virtual void Close() = 0;
};

std::pair<std::unique_ptr<SinkManager>, orv::Error> NewSinkManager(orvchan::WaitGroup* wg,
                                                                   const std::string& sinkConfigFile);

}  // namespace sinks
