#pragma once
// The sink contract: a sink takes records for delivery (Write), delivers
// what it buffers (Flush) and at the end delivers what it holds and releases
// its connections (Close).
//
// Threading: the sink manager's worker is the only thread that calls a
// sink: Write, EndBurst, Flush when FlushDue has come, and Close. A sink
// keeps no timer thread of its own and needs no lock over its buffer; it
// says when its buffer is due (FlushDue) and the manager waits on its input
// at most until the earliest due time of its sinks.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvMetric/orvMetric.h"

namespace sinks {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Close() = 0;
  virtual orvcore::Error Flush() = 0;
  virtual std::string Name() const = 0;
  // The record is shared with the other sinks and read only.
  virtual orvcore::Error Write(const orvmetric::ConstOrvMetricPtr& m) = 0;
  // Write for the n records of a burst, in order; each failure goes to
  // onError with the record's index. A sink that takes a lock for every
  // Write takes it once per burst here.
  using WriteErrorFn = std::function<void(size_t index, const orvcore::Error& err)>;
  virtual void WriteMany(const orvmetric::ConstOrvMetricPtr* ms, size_t n, const WriteErrorFn& onError) {
    PrefetchFirst(ms, n);
    for (size_t i = 0; i < n; ++i) {
      PrefetchAhead(ms, n, i);
      if (orvcore::Error err = Write(ms[i])) onError(i, err);
    }
  }

 protected:
  // The records of a burst were made on other processors: a sink going
  // through them loads the next ones while it writes record i.
  static constexpr size_t kPrefetchAhead = 2;
  static void PrefetchFirst(const orvmetric::ConstOrvMetricPtr* ms, size_t n) {
    if (n > 0 && ms[0]) ms[0]->Prefetch();
    if (n > 1 && ms[1]) ms[1]->Prefetch();
  }
  static void PrefetchAhead(const orvmetric::ConstOrvMetricPtr* ms, size_t n, size_t i) {
    if (i + kPrefetchAhead < n && ms[i + kPrefetchAhead]) ms[i + kPrefetchAhead]->Prefetch();
  }

 public:
  // The manager's forwarding burst is over: a sink that gathers the records
  // of a burst delivers them now. Called on the manager's worker only.
  virtual void EndBurst() {}

  // A reload kept the sink: one that writes a file of its own opens it
  // again by its name, as logrotate expects. Called on the manager's worker.
  virtual void Reopen() {}

  // Calls done(true) once every record written so far is delivered (or
  // given up and counted, or in a spool), done(false) once some of them
  // were lost at shutdown instead: a reader that acknowledges its peer only
  // then (the JetStream receiver, through a delivery marker) loses nothing
  // when this daemon dies. done may run on another thread and must be
  // short. By default a record is delivered once Flush has written it
  // (stdout, a file, a datagram).
  using DeliveredFn = std::function<void(bool delivered)>;
  virtual void WhenDelivered(DeliveredFn done) {
    (void)Flush();
    done(true);
  }

  // When the manager is to call Flush next: time_point::max() while the
  // sink buffers nothing (or flushes by itself in Write).
  virtual orvchan::SteadyClock::time_point FlushDue() const { return orvchan::SteadyClock::time_point::max(); }
};

// The common base every sink derives from.
class sink : public Sink {
 public:
  std::string Name() const override { return name; }

 protected:
  orvmetric::MetaAsTags meta_as_tags;
  std::string name;
};

// The keys every sink entry may carry.
struct defaultSinkConfig {
  std::vector<std::string> meta_as_tags;
  std::string type;
};

// The meta-as-tags set of a "meta_as_tags" list: every listed key mapped to true.
inline orvmetric::MetaAsTags MetaAsTagsSet(const std::vector<std::string>& keys) {
  orvmetric::MetaAsTags set;
  for (const auto& k : keys) set.set(k, true);
  return set;
}

// Creates a sink from the entry's name and raw JSON block.
using SinkConstructor =
    std::function<std::pair<std::unique_ptr<Sink>, orvcore::Error>(const std::string& name, const std::string& raw)>;

// Type name ("stdout", "influxdb", ...) to constructor; filled once from
// the table in sinks/availableSinks.h.
const std::map<std::string, SinkConstructor>& AvailableSinks();

// For the network module's entry point (see pkg/orvModule/orvModule.h): the
// constructor of a sink type the table marks as a network type. Called once
// per type while the module loads, before any constructor of the type runs.
void RegisterModuleSink(const std::string& type, SinkConstructor c);

}  // namespace sinks
