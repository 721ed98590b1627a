#pragma once
// "iostat": per block device of /proc/diskstats, how much each of the
// kernel's I/O counters grew since the previous reading.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "collectors/metricCollector.h"

namespace collectors {

// Configuration of "iostat" and "diskstat".
struct IOstatCollectorConfig {
  std::vector<std::string> exclude_metrics;
};

struct IOstatCollectorEntry {
  // Previous counter per metric in use, in the order of IOstatCollector::matches.
  std::vector<int64_t> lastValues;
  orvmetric::TagMap tags;
};

class IOstatCollector : public metricCollector {
 public:
  orv::Error Init(const std::string& rawConfig) override;
  void Read(orv::Duration duration, const MetricChan& out) override;

 private:
  struct Match {
    std::string name;
    size_t column;
  };
  std::vector<Match> matches;  // the metrics in use, by column
  IOstatCollectorConfig config;
  std::map<std::string, IOstatCollectorEntry, std::less<>> devices;  // fixed at Init

  std::string buf_;  // reused by every reading
  std::vector<std::string_view> fields_;
};

}  // namespace collectors
