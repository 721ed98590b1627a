#pragma once
// The one place every record passes: host name tag, interval time stamp,
// drop rules, tag rules, rename, unit step, the interval cache.

#include <memory>
#include <string>
#include <utility>

#include "pkg/multiChanTicker/multiChanTicker.h"
#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvConfig/configJson.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"
#include "pkg/orvCore/initContext.h"
#include "pkg/orvMetric/metricChan.h"

namespace metricrouter {

class MetricRouter {
 public:
  virtual ~MetricRouter() = default;
  virtual void AddCollectorInput(orvmetric::MetricChan in) = 0;
  // With one output, Start registers a path past the forwarding thread for
  // this queue (orvmetric::IngestPathOf): receivers that take it run the
  // rules on their own threads and put into the output; Close removes it.
  virtual void AddReceiverInput(orvmetric::MetricChan in) = 0;
  virtual void AddOutput(orvmetric::MetricChan out) = 0;
  virtual void Start() = 0;
  // Returns after the forwarding thread stopped and the cache was closed.
  virtual void Close() = 0;
  // Rebuilds the rules from doc, the router file's new content, and puts them in force
  // between two wake-ups of the forwarding thread (for the receivers' path:
  // from their next batch on), so no record is lost and none is handled
  // half under the old rules. A rule that does not compile
  // is reported and left out, as at start. Fails, changing nothing, when
  // doc cannot be read as a router configuration or a key whose change needs a restart
  // ("interval_timestamp", "num_cache_intervals", "interval_aggregates")
  // differs. Called from one thread at a time, after Start.
  virtual orvcore::Error Reload(const orvconfig::json& /*doc*/) { return orvcore::Error("reload not supported"); }
};

// config is the router file's content as the daemon read it; origin names
// it in the router's entries (the file's path), a rule's "FILE: place".
orvcore::Result<std::unique_ptr<MetricRouter>> New(std::shared_ptr<multichanticker::MultiChanTicker> ticker,
                                                         orvchan::WaitGroup* wg, const orvconfig::json& config,
                                                         const std::string& origin,
                                                         const orvcore::InitContext& ctx = {});

}  // namespace metricrouter
