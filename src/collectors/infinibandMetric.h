#pragma once
// "ibstat": data and packet counters of the InfiniBand ports under
// /sys/class/infiniband, as counters, per-port totals and rates per second.

#include <array>
#include <string>
#include <vector>

#include "collectors/metricCollector.h"
#include "collectors/collectorToolkit.h"

namespace collectors {

struct InfinibandCollectorMetric {
  std::string name;
  std::string path;  // node path of the counter file
  std::string unit;
  int64_t scale = 1;
  bool addToIBTotal = false;
  bool addToIBTotalPkgs = false;
  int64_t currentState = 0;
  int64_t lastState = -1;  // -1 until the first reading
  std::string rateName;    // name + "_bw"
  std::string rateUnit;    // unit + "/sec"
};

struct InfinibandCollectorInfo {
  std::string LID;
  std::string device;
  std::string port;
  std::array<InfinibandCollectorMetric, 4> portCounterFiles;
  orvmetric::TagMap tagSet;
};

struct InfinibandCollectorConfig {
  std::vector<std::string> exclude_devices;
  bool send_abs_values = true;
  bool send_total_values = false;
  bool send_derived_values = false;
};

class InfinibandCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

  // Replaces the clock of the readings (tests); set before Init.
  void SetClock(support::Clock c) { clock_ = std::move(c); }

 private:
  InfinibandCollectorConfig config_;
  std::vector<InfinibandCollectorInfo> info_;  // fixed at Init
  support::ReadTime lastTimestamp_;

  support::Clock clock_ = support::SystemNow;
  std::string buf_;  // reused by every reading
};

}  // namespace collectors
