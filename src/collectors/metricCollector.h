#pragma once
// The collector contract. A collector object lives in the registry for the
// whole process; the manager initialises it once from its raw JSON entry and
// then calls Read on every tick (never two Reads of one collector at once).

#include <memory>
#include <string>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"
#include "pkg/orvMetric/metricChan.h"

namespace collectors {

using orvmetric::MetricChan;

class MetricCollector {
 public:
  virtual ~MetricCollector() = default;
  // Releases what Init acquired; afterwards Initialized() is false.
  virtual void Close() = 0;
  // Parses the collector's raw JSON entry, probes the node, prepares Read.
  virtual orvcore::Error Init(const std::string& rawConfig) = 0;
  virtual bool Initialized() const = 0;
  // Display name, log component and meta "source"; empty before Init.
  virtual std::string Name() const = 0;
  virtual bool Parallel() const = 0;
  // Reads the node once and puts records into out (blocking puts). Problems
  // are only logged.
  virtual void Read(orvcore::Duration duration, const MetricChan& out) = 0;
};

// The common base every collector derives from.
class metricCollector : public MetricCollector {
 public:
  bool Initialized() const override { return init; }
  std::string Name() const override { return name; }
  bool Parallel() const override { return parallel; }
  void Close() override { init = false; }

 protected:
  // Builds a record with the collector's time stamp and puts it into out;
  // a record whose construction fails is dropped.
  static void Send(const MetricChan& out, std::string_view metricName, const orvmetric::TagMap& tags,
                   const orvmetric::MetaMap& meta, const orvmetric::FieldMap& fields, orvcore::Time t);
  // The same with a meta map that every record of the collector shares
  // instead of copying it (see SharedMeta); the records read the same.
  static void Send(const MetricChan& out, std::string_view metricName, const orvmetric::TagMap& tags,
                   const std::shared_ptr<const orvmetric::MetaMap>& meta, const orvmetric::FieldMap& fields,
                   orvcore::Time t);
  // A fixed meta map for the shared form of Send.
  static std::shared_ptr<const orvmetric::MetaMap> SharedMeta(orvmetric::MetaMap meta) {
    return std::make_shared<const orvmetric::MetaMap>(std::move(meta));
  }

  std::string name;
  bool init = false;
  bool parallel = true;
  orvmetric::MetaMap meta;
};

}  // namespace collectors
