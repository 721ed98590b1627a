#pragma once
// The receiver contract: a receiver brings records in from outside (a
// server, a subscription or a polling thread) and puts them into the queue
// set with SetSink.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/status.h"
#include "pkg/orvMetric/metricChan.h"

namespace receivers {

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void Close() = 0;
  virtual std::string Name() const = 0;
  virtual void SetSink(orvmetric::MetricChan sink) = 0;
  // Starts receiving and returns at once. The error tells why the receiver
  // could not start (an address it cannot bind, a subscription refused);
  // the receiver has logged it already.
  virtual orvcore::Error Start() = 0;
};

// The common base every receiver derives from.
class receiver : public Receiver {
 public:
  std::string Name() const override { return name; }
  // With the queue comes the receiver's status entry, which it counts the
  // records it takes in and hands on into (once per batch).
  void SetSink(orvmetric::MetricChan s) override {
    sink = std::move(s);
    if (!status) status = orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, name);
  }

 protected:
  std::string name;
  orvmetric::MetricChan sink;
  std::shared_ptr<orvcore::StatusEntry> status;
};

// The records of one hand-over into a receiver's status entry: in taken
// from outside, out put into the queue. Called once per batch.
inline void CountHandOver(orvcore::StatusEntry* st, uint64_t in, uint64_t out) {
  if (!st) return;
  st->CountIn(in);
  st->CountOut(out);
}

using ReceiverConstructor =
    std::function<std::pair<std::unique_ptr<Receiver>, orvcore::Error>(const std::string& name, const std::string& raw)>;

// Type name ("http", "nats", ...) to constructor; filled once from the
// table in receivers/availableReceivers.h.
const std::map<std::string, ReceiverConstructor>& AvailableReceivers();

// For the network module's entry point (see pkg/orvModule/orvModule.h): the
// constructor of a receiver type the table marks as a network type. Called
// once per type while the module loads, before any constructor of the type
// runs.
void RegisterModuleReceiver(const std::string& type, ReceiverConstructor c);

}  // namespace receivers
