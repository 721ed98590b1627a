#pragma once
// "diskstat": size and free space of the mounted block-device file systems
// and the use in percent of the fullest one.

#include <cstdint>
#include <functional>
#include <string>

#include "collectors/iostatMetric.h"
#include "collectors/metricCollector.h"
#include "pkg/hostfs/hostfs.h"

namespace collectors {

// File system statistics of one mount point: block counts in units of
// blockSize bytes.
struct DiskFsStats {
  uint64_t blocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t blockSize = 0;
};
// Asks for the statistics of the file system mounted at a node path; false
// when they cannot be had.
using DiskStatFsFn = std::function<bool(const std::string& mountPoint, DiskFsStats& out)>;
// The default: statvfs of the mount point below the hostfs root.
bool DiskStatFs(const std::string& mountPoint, DiskFsStats& out);

class DiskstatCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

  // Replaces the file system statistics source (tests); set before Read.
  void SetStatFs(DiskStatFsFn f) { statfs_ = std::move(f); }
  void Close() override;

 private:
  struct Mount {
    std::string device, mountPoint;  // the mount point decoded
  };
  // Reads the mount table into mounts_ unless it is known not to have
  // changed since the last reading; false when it cannot be read.
  bool readMounts();

  IOstatCollectorConfig config_;
  bool sendTotal_ = true, sendFree_ = true, sendMaxUsed_ = true;

  DiskStatFsFn statfs_ = DiskStatFs;
  std::string buf_;  // reused by every reading
  std::vector<std::string_view> fields_;
  hostfs::KeptFile mountsFile_;
  std::vector<Mount> mounts_;  // the mounts to report, in the table's order
  bool haveMounts_ = false;
};

}  // namespace collectors
