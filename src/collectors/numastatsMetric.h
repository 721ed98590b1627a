#pragma once
// "numastats": the kernel's NUMA allocation counters (numa_hit, numa_miss,
// ...) of every memory domain, from /sys/devices/system/node/nodeN/numastat.

#include <string>
#include <vector>

#include "collectors/metricCollector.h"

namespace collectors {

struct NUMAStatsCollectorTopolgy {
  std::string file;  // node path
  orvmetric::TagMap tagSet;
};

class NUMAStatsCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

 private:
  std::vector<NUMAStatsCollectorTopolgy> topology_;
  std::string buf_;  // file content, reused across readings
  std::string metricName_;
  orvmetric::FieldMap fields_;
};

}  // namespace collectors
