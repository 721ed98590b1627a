#pragma once
// "tempstat": the temperature inputs of the kernel's hardware monitoring
// devices (/sys/class/hwmon/*/temp*_input), in whole degrees Celsius, with
// optional maximum and critical temperatures fixed at Init.

#include <string>
#include <utility>
#include <vector>

#include "collectors/metricCollector.h"

namespace collectors {

class TempCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

  struct TempCollectorSensor {
    std::string name;   // the monitoring device's name
    std::string label;  // the input's label
    std::string metricName;
    std::string file;  // node path of the input file
    std::string maxTempName;
    int64_t maxTemp = 0;  // whole degrees Celsius; 0 = none
    std::string critTempName;
    int64_t critTemp = 0;
    orvmetric::TagMap tags;
  };

 private:
  struct Config {
    std::vector<std::string> excludeMetrics;  // accepted, not applied
    // Key contained in an input path -> the tag map that replaces the default.
    std::vector<std::pair<std::string, orvmetric::TagMap>> tagOverride;
    bool reportMaxTemp = false;
    bool reportCriticalTemp = false;
  } config;
  std::vector<TempCollectorSensor> sensors_;
  std::string buf_;  // reused by Read (reads never overlap)
};

}  // namespace collectors
