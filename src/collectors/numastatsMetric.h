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
  orv::Error Init(const orvconfig::json& entry) override;
  void Read(orv::Duration duration, const MetricChan& out) override;

 private:
  std::vector<NUMAStatsCollectorTopolgy> topology;
  std::string buf;  // file content, reused across readings
  std::string metricName;
  orvmetric::FieldMap fields;
};

}  // namespace collectors
