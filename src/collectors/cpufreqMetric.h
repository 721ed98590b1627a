#pragma once
// "cpufreq": the current clock frequency of every core (its first hardware
// thread) from the frequency-scaling files in sysfs, in Hz.

#include <string>
#include <vector>

#include "collectors/metricCollector.h"

namespace collectors {

struct CPUFreqCollectorTopology {
  std::string scalingCurFreqFile;  // node path
  orvmetric::TagMap tagSet;
};

class CPUFreqCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

 private:
  std::vector<CPUFreqCollectorTopology> topology_;
  std::string buf_;  // file content, reused across readings
  orvmetric::FieldMap fields_;
};

}  // namespace collectors
