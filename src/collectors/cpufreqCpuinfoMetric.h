#pragma once
// "cpufreq_cpuinfo": the current clock frequency of every core (its first
// hardware thread) from the "cpu MHz" entries of /proc/cpuinfo, in MHz.

#include <string>
#include <vector>

#include "collectors/metricCollector.h"

namespace collectors {

struct CPUFreqCpuInfoCollectorTopology {
  bool isHT = false;  // not the first hardware thread of its core
  orvmetric::TagMap tagSet;
};

class CPUFreqCpuInfoCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

 private:
  std::vector<CPUFreqCpuInfoCollectorTopology> topology_;
  std::string buf_;  // file content, reused across readings
  orvmetric::FieldMap fields_;
};

}  // namespace collectors
