#pragma once
// "iostat": per block device of /proc/diskstats, how much each of the
// kernel's I/O counters grew since the previous reading.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "collectors/metricCollector.h"
#include "pkg/hostfs/hostfs.h"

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
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;
  void Close() override {
    file_.Close();
    metricCollector::Close();
  }

 private:
  struct Match {
    std::string name;
    size_t column;
  };
  std::vector<Match> matches_;  // the metrics in use, by column
  IOstatCollectorConfig config_;
  std::map<std::string, IOstatCollectorEntry, std::less<>> devices_;  // fixed at Init

  std::string buf_;  // reused by every reading
  std::shared_ptr<const orvmetric::MetaMap> sharedMeta_;  // meta, shared by the records
  orvmetric::FieldMap fieldMap_;  // the value, reused per record
  hostfs::KeptFile file_;  // the file read every cycle, kept open where that is safe
  std::vector<std::string_view> fields_;
};

}  // namespace collectors
