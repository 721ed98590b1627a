#pragma once
// "nvidia": the state of the node's NVIDIA GPUs, and optionally of their MIG
// partitions, through NVML (loaded at run time, see nvml): one record per
// quantity and device. A serial collector: every NVML call happens on the
// collector manager's worker thread.
//
// Errors that escape the binding as C++ exceptions (an allocation failure, a
// library misbehaving in a way that throws) are caught in Init and Read and
// written as a plain line to the standard error stream; a crash inside the
// vendor library itself (a bad pointer, an abort) cannot be caught and ends
// the process, as it would any program that uses NVML.

#include <bitset>
#include <string>
#include <vector>

#include "collectors/metricCollector.h"
#include "nvml/nvmlBinding.h"

namespace collectors {

class NvidiaCollector : public metricCollector {
 public:
  // The metrics, in the order of the readers; the names are what
  // "exclude_metrics" takes.
  enum Metric : unsigned {
    FbMemTotal, FbMemUsed, Util, MemUtil, Temp, Fan, EccMode, PerfState, PowerUsage,
    GraphicsClock, SmClock, MemClock, VideoClock, MaxGraphicsClock, MaxSmClock, MaxMemClock, MaxVideoClock,
    EccUncorrected, EccCorrected, PowerMaxLimit, EncoderUtil, DecoderUtil,
    RemappedCorrected, RemappedUncorrected, RemappedPending, RemappedFailure,
    Bar1MemTotal, Bar1MemUsed, ComputeProcesses, GraphicsProcesses,
    ViolationPower, ViolationThermal, ViolationSyncBoost, ViolationBoardLimit, ViolationLowUtil,
    ViolationReliability, ViolationBelowAppClock, ViolationBelowBaseClock,
    NvLinkCrcErrors, NvLinkEccErrors, NvLinkReplayErrors, NvLinkRecoveryErrors, NvLinkCrcFlitErrors,
    FbMemReserved,  // off unless "add_fb_mem_reserved"
    kMetricCount
  };
  static const char* MetricName(Metric m);

  using Exclusions = std::bitset<kMetricCount>;

  struct NvidiaCollectorConfig {
    std::vector<std::string> excludeMetrics;
    std::vector<std::string> excludeDevices;
    bool addPciInfoTag = false;
    bool usePciInfoAsTypeId = false;
    bool addUuidMeta = false;
    bool addBoardNumberMeta = false;
    bool addSerialMeta = false;
    bool processMigDevices = false;
    bool useUuidForMigDevice = false;
    bool useSliceForMigDevice = false;
    bool addFbMemReserved = false;
  };

  struct NvidiaCollectorDevice {
    nvml::Device device = nullptr;
    Exclusions excludeMetrics;
    orvmetric::TagMap tags;
    orvmetric::MetaMap meta;
  };

  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;
  void Close() override;

 private:
  // What one reading sequence works on: a GPU or a MIG device.
  struct Target {
    nvml::Device device;
    const Exclusions& excluded;
    const orvmetric::TagMap& tags;
    const orvmetric::MetaMap& meta;
    const MetricChan& out;
  };
  orvcore::Error initDevices();
  void readDevice(const Target& t);
  void readMigDevices(size_t p, const MetricChan& out);
  Exclusions exclusions() const;

  void send(const Target& t, Metric m, orvmetric::FieldValue v) const;
  void sendWithTags(const Target& t, Metric m, const orvmetric::TagMap& tags, orvmetric::FieldValue v) const;

  orvcore::Error readMemoryInfo(const Target& t);
  orvcore::Error readUtilization(const Target& t);
  orvcore::Error readTemp(const Target& t);
  orvcore::Error readFan(const Target& t);
  orvcore::Error readEccMode(const Target& t);
  orvcore::Error readPerfState(const Target& t);
  orvcore::Error readPowerUsage(const Target& t);
  orvcore::Error readClocks(const Target& t);
  orvcore::Error readMaxClocks(const Target& t);
  orvcore::Error readEccErrors(const Target& t);
  orvcore::Error readPowerLimit(const Target& t);
  orvcore::Error readEncUtilization(const Target& t);
  orvcore::Error readDecUtilization(const Target& t);
  orvcore::Error readRemappedRows(const Target& t);
  orvcore::Error readBarMemoryInfo(const Target& t);
  orvcore::Error readProcessCounts(const Target& t);
  orvcore::Error readViolationStats(const Target& t);
  orvcore::Error readNVLinkStats(const Target& t);
  // Whether the device is a MIG device; an error when NVML cannot tell.
  orvcore::Error isMig(const Target& t, bool& mig);

  NvidiaCollectorConfig config_;
  std::vector<NvidiaCollectorDevice> gpus_;
  size_t num_gpus_ = 0;
  nvml::Library nvml_;
  std::string nameBuf_;  // reused by Read (reads never overlap)
};

}  // namespace collectors
