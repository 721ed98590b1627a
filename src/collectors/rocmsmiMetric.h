#pragma once
// "rocm_smi": utilisation, power, temperatures and clocks of the node's AMD
// GPUs, from the GPU metrics table that ROCm SMI (loaded at run time, see
// rocm_smi/) reports: one record per quantity and device, values as the
// table holds them. A serial collector.

#include <string>
#include <vector>

#include "collectors/metricCollector.h"
#include "rocm_smi/rocmSmiBinding.h"

namespace collectors {

class RocmSmiCollector : public metricCollector {
 public:
  struct RocmSmiCollectorConfig {
    std::vector<std::string> excludeMetrics;
    std::vector<std::string> excludeDevices;
    bool addPciInfoTag = false;
    bool usePciInfoAsTypeId = false;
    bool addSerialMeta = false;
  };

  struct RocmSmiCollectorDevice {
    rocm_smi::DeviceHandle device;
    int index = 0;
    orvmetric::TagMap tags;
    orvmetric::MetaMap meta;
    std::vector<std::string> excludeMetrics;
    // The metrics of the table not excluded, by position in the table.
    std::vector<unsigned> sendMetrics;
    orvmetric::TagMap hbmTags[4];  // tags of the four HBM records
    bool layoutRefused = false;     // its table's revision was reported once
  };

  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;
  void Close() override;

 private:
  RocmSmiCollectorConfig config_;
  std::vector<RocmSmiCollectorDevice> devices_;
  bool refusedLayout(RocmSmiCollectorDevice& d, const rocm_smi::RSMI_gpu_metrics& t);
};

}  // namespace collectors
