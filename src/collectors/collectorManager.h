#pragma once
// Initialises the configured collectors once and, on every tick, reads the
// parallel ones concurrently and then the serial ones one after the other.
//
// Each parallel collector is read on a long-lived thread of its own, so a
// steady cycle starts no thread. The manager waits for the parallel reads of
// a cycle at most until the next tick: a read still running then (a hung
// mount, a stuck command) is left to finish, and its collector is skipped
// until it has; the others keep being read on time.

#include <memory>
#include <string>
#include <utility>

#include "collectors/availableCollectors.h"
#include "pkg/multiChanTicker/multiChanTicker.h"
#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/reloadOutcome.h"
#include "pkg/orvCore/roster.h"
#include "pkg/orvMetric/metricChan.h"

namespace collectors {

class CollectorManager {
 public:
  virtual ~CollectorManager() = default;
  virtual void AddOutput(orvmetric::MetricChan out) = 0;
  // Returns after the worker closed every collector.
  virtual void Close() = 0;
  virtual orvcore::Error Init(std::shared_ptr<multichanticker::MultiChanTicker> ticker, orvcore::Duration duration,
                          orvchan::WaitGroup* wg, const std::string& path) = 0;
  virtual void Start() = 0;
  // The collectors initialised from the file and those left out.
  virtual orvcore::Roster Members() const { return {}; }
  // Moves a started manager to the collectors file at path, on its worker
  // between two cycles: collectors whose parsed entry is the same are not
  // touched; removed and changed ones are closed, then changed and new ones
  // initialised and read from the next tick on. Refused while a read that
  // outlived its tick still runs. Returns once applied or refused.
  virtual orvcore::ReloadOutcome Reload(const std::string& path) {
    (void)path;
    orvcore::ReloadOutcome o;
    o.err = orvcore::Error("reload not supported");
    return o;
  }
};

std::pair<std::unique_ptr<CollectorManager>, orvcore::Error> NewCollectorManager(
    std::shared_ptr<multichanticker::MultiChanTicker> ticker, orvcore::Duration duration, orvchan::WaitGroup* wg,
    const std::string& path);

// The same, choosing from the given registry instead of AvailableCollectors
// (tests use collectors of their own).
std::pair<std::unique_ptr<CollectorManager>, orvcore::Error> NewCollectorManagerFrom(
    const CollectorRegistry& registry, std::shared_ptr<multichanticker::MultiChanTicker> ticker,
    orvcore::Duration duration, orvchan::WaitGroup* wg, const std::string& path);

// Tests only: the next n starts of a read thread fail as if the system had
// no thread left.
void FailReadThreadStartsForTest(int n);

}  // namespace collectors
