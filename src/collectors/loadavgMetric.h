#pragma once
// "loadavg": the kernel's load averages and task counts from /proc/loadavg.

#include <array>
#include <string>

#include "collectors/metricCollector.h"
#include "pkg/hostfs/hostfs.h"

namespace collectors {

class LoadavgCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;
  void Close() override {
    file_.Close();
    metricCollector::Close();
  }

 private:
  orvmetric::TagMap tags_;
  static constexpr std::array<const char*, 3> load_matches_{"load_one", "load_five", "load_fifteen"};
  std::array<bool, 3> load_skips_{};
  static constexpr std::array<const char*, 2> proc_matches_{"proc_run", "proc_total"};
  std::array<bool, 2> proc_skips_{};
  std::string buf_;  // file content, reused across readings
  std::shared_ptr<const orvmetric::MetaMap> sharedMeta_;  // meta, shared by the records
  hostfs::KeptFile file_;  // the file read every cycle, kept open where that is safe
  orvmetric::FieldMap fields_;
};

}  // namespace collectors
