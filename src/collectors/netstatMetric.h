#pragma once
// "netstat": traffic counters of the network interfaces listed in
// /proc/net/dev ("include_devices"), as counters and as rates per second.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "collectors/metricCollector.h"
#include "pkg/hostfs/hostfs.h"
#include "collectors/collectorToolkit.h"

namespace collectors {

struct NetstatCollectorMetric {
  std::string name;
  size_t index = 0;  // column of the interface's line; 0 is the name
  orvmetric::TagMap tags;
  std::shared_ptr<const orvmetric::MetaMap> meta;        // of the counter, shared by its records
  std::shared_ptr<const orvmetric::MetaMap> meta_rates;  // of the rate, shared by its records
  int64_t lastValue = -1;         // -1 until the first reading
  std::string rateName;           // name + "_bw"
};

struct NetstatCollectorConfig {
  std::vector<std::string> include_devices;
  bool send_abs_values = true;
  bool send_derived_values = false;
};

class NetstatCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;
  void Close() override {
    file_.Close();
    metricCollector::Close();
  }

  // Replaces the clock of the readings (tests); set before Init.
  void SetClock(support::Clock c) { clock_ = std::move(c); }

 private:
  NetstatCollectorConfig config_;
  // Interface name to its four metrics; fixed at Init.
  std::map<std::string, std::array<NetstatCollectorMetric, 4>, std::less<>> matches_;
  support::ReadTime lastTimestamp_;

  support::Clock clock_ = support::SystemNow;
  // Scratch storage reused by every reading.
  std::string buf_;
  orvmetric::FieldMap fieldMap_;  // the value, reused per record
  hostfs::KeptFile file_;  // the file read every cycle, kept open where that is safe
  std::vector<std::string_view> fields_;
};

}  // namespace collectors
