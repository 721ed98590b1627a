#pragma once
// Runs the configured receivers, which feed records into one output queue.

#include <memory>
#include <string>
#include <utility>

#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvConfig/configJson.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"
#include "pkg/orvCore/initContext.h"
#include "pkg/orvCore/reloadOutcome.h"
#include "pkg/orvCore/roster.h"
#include "pkg/orvMetric/metricChan.h"

namespace receivers {

class ReceiveManager {
 public:
  virtual ~ReceiveManager() = default;
  virtual void AddOutput(orvmetric::MetricChan out) = 0;
  // Starts every receiver, in the order of the file. A receiver that
  // cannot start (an address it cannot bind, a subscription refused) is
  // shown as "failed" on the status page, the others still start, and the
  // first such failure is returned as "<display name>: start failed:
  // <reason>": the daemon's start-up fails with it. Close stops them all.
  virtual orvcore::Error Start() = 0;
  // Returns after every receiver was closed.
  virtual void Close() = 0;
  // The receivers made from the file and the entries left out.
  virtual orvcore::Roster Members() const { return {}; }
  // Moves a started manager to the receivers file's content doc: receivers whose
  // parsed entry is the same keep running untouched (their sockets and
  // connections too); removed and changed ones are closed, then changed
  // and new ones made and started. Refused once Close has begun.
  virtual orvcore::ReloadOutcome Reload(const orvconfig::ordered_json& doc) {
    (void)doc;
    orvcore::ReloadOutcome o;
    o.err = orvcore::Error("reload not supported");
    return o;
  }
};

// config is the receivers file's content as the daemon read it, in the
// file's order (receivers are made and started in that order).
orvcore::Result<std::unique_ptr<ReceiveManager>> NewReceiveManager(orvchan::WaitGroup* wg,
                                                                         const orvconfig::ordered_json& config,
                                                                         const orvcore::InitContext& ctx = {});

}  // namespace receivers
