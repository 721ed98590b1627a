#pragma once
// "nfsiostat": per NFS mount, the bytes and pages read and written since the
// previous reading, from the kernel's per-mount statistics
// (/proc/self/mountstats).

#include <map>
#include <string>
#include <vector>

#include "collectors/metricCollector.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvCore/flatMap.h"

namespace collectors {

struct NfsIOStatCollectorConfig {
  std::vector<std::string> exclude_metrics;
  std::vector<std::string> exclude_filesystem;
  bool use_server_as_stype = false;
};

class NfsIOStatCollector : public metricCollector {
 public:
  using CounterMap = orvcore::FlatMap<int64_t>;
  using Reading = std::map<std::string, CounterMap, std::less<>>;

  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;
  void Close() override {
    mountstats_.Close();
    metricCollector::Close();
  }

 private:
  // Mount key to counter name to value; an unreadable file gives an empty map.
  Reading readNfsiostats();

  NfsIOStatCollectorConfig config_;
  orvmetric::TagMap tags_;
  Reading data_;     // previous values of the mounts seen in the last reading
  std::string key_;  // "mntpoint" or "server"

  std::string buf_;  // reused by every reading
  hostfs::KeptFile mountstats_;
  bool noNfs_ = false;  // the last reading found no mount to report
};

}  // namespace collectors
