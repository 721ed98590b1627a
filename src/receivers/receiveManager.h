#pragma once
// Runs the configured receivers, which feed records into one output queue.

#include <memory>
#include <string>
#include <utility>

#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/reloadOutcome.h"
#include "pkg/orvCore/roster.h"
#include "pkg/orvMetric/metricChan.h"

namespace receivers {

class ReceiveManager {
 public:
  virtual ~ReceiveManager() = default;
  virtual void AddOutput(orvmetric::MetricChan out) = 0;
  virtual void Start() = 0;
  // Returns after every receiver was closed.
  virtual void Close() = 0;
  // The receivers made from the file and the entries left out.
  virtual orvcore::Roster Members() const { return {}; }
  // Moves a started manager to the receivers file at path: receivers whose
  // parsed entry is the same keep running untouched (their sockets and
  // connections too); removed and changed ones are closed, then changed
  // and new ones made and started. Refused once Close has begun.
  virtual orvcore::ReloadOutcome Reload(const std::string& path) {
    (void)path;
    orvcore::ReloadOutcome o;
    o.err = orvcore::Error("reload not supported");
    return o;
  }
};

std::pair<std::unique_ptr<ReceiveManager>, orvcore::Error> NewReceiveManager(orvchan::WaitGroup* wg,
                                                                         const std::string& receiverConfigFile);

}  // namespace receivers
