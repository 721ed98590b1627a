#pragma once
// Hands every record from its input queue to all configured sinks, and
// flushes each sink when its buffer is due (Sink::FlushDue): the manager's
// worker is the only thread that calls a sink.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/reloadOutcome.h"
#include "pkg/orvCore/roster.h"
#include "pkg/orvMetric/metricChan.h"
#include "sinks/metricSink.h"

namespace prometheus {
class SeriesStore;
}

namespace sinks {

class SinkManager {
 public:
  virtual ~SinkManager() = default;
  virtual void AddInput(orvmetric::MetricChan in) = 0;
  virtual void Start() = 0;
  // Returns after the worker stopped and every sink was closed.
  virtual void Close() = 0;
  // The sinks made from the file and the entries left out.
  virtual orvcore::Roster Members() const { return {}; }
  // Moves a started manager to the sinks file at path, between two bursts
  // on the worker: entries whose parsed configuration is the same keep
  // their sink as it is (buffer, spool, connection); removed and changed ones are closed, which delivers what
  // they hold within the shutdown budget, before changed and new ones are
  // made. Returns after that, or at once when the manager has stopped.
  virtual orvcore::ReloadOutcome Reload(const std::string& path) {
    (void)path;
    orvcore::ReloadOutcome o;
    o.err = orvcore::Error("reload not supported");
    return o;
  }
  // Every sink that writes a file of its own opens it again by its name
  // (logrotate moved it away), on the worker; returns after that.
  virtual void Reopen() {}
  // Before Start: every batch forwarded is also handed to store (the
  // status page's series), on the manager's worker.
  virtual void SetSeriesTap(std::shared_ptr<prometheus::SeriesStore> store) { (void)store; }
};

// Creates the manager and a sink for every usable entry of the sinks file;
// fails when the file cannot be read or parsed or no sink could be made.
std::pair<std::unique_ptr<SinkManager>, orvcore::Error> NewSinkManager(orvchan::WaitGroup* wg,
                                                                   const std::string& sinkConfigFile);
// The same with sink types taken from registry instead of AvailableSinks()
// (tests register sinks of their own).
std::pair<std::unique_ptr<SinkManager>, orvcore::Error> NewSinkManager(
    orvchan::WaitGroup* wg, const std::string& sinkConfigFile, const std::map<std::string, SinkConstructor>& registry);

}  // namespace sinks
