#pragma once
// "rapl": average power of the processor's running average power limit
// zones and sub-zones, from the energy counters under
// /sys/devices/virtual/powercap/intel-rapl: the energy used since the
// previous reading divided by the time between the two readings.

#include <functional>
#include <string>
#include <vector>

#include "collectors/metricCollector.h"
#include "collectors/collectorToolkit.h"

namespace collectors {

class RAPLCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

  // The clock of the readings (wall clock for the time stamps, monotonic for
  // the span between two readings); tests set one that they advance
  // themselves. Set before Init.
  void SetClock(support::Clock now) { now_ = std::move(now); }

  struct RAPLZoneInfo {
    orvmetric::TagMap tags;
    std::string energyFilepath;         // node path of energy_uj
    int64_t energy = 0;                 // microjoules at the previous reading
    support::ReadTime energyTimestamp;  // time of the previous reading
    int64_t maxEnergyRange = 0;         // microjoules at which the counter wraps
  };

 private:
  struct Config {
    std::vector<std::string> excludeDeviceById;
    std::vector<std::string> excludeDeviceByName;
  } config;
  std::vector<RAPLZoneInfo> zones_;
  support::Clock now_ = support::SystemNow;
  std::string buf_;  // reused by Read (reads never overlap)
};

}  // namespace collectors
