/*
 * Polls NVIDIA GPUs through NVML and turns what they report into metric records. Init reads the
 * configuration and lets initDevices open the library and store each accepted GPU in gpus_, with
 * its handle, ready-made tags, meta and exclusion bits. Read walks these entries, and on request
 * the MIG devices below them, and hands a Target to readDevice, which runs the readers one after
 * another; their values leave through send or sendWithTags. The Metric value ties it together,
 * indexing both kMetrics and the exclusion bitset. Read does nothing before a successful Init or
 * after Close.
 */
#include "collectors/nvidiaMetric.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "collectors/collectorToolkit.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

// What is fixed about a metric: the record name, which is also the name matched against
// exclude_metrics, and the unit put into its meta.
struct MetricInfo {
  const char* name;
  const char* unit;  // nullptr: no unit meta
};

// Indexed by Metric value, so the rows must stay in the order of the enum. A swapped row would
// publish values under the wrong name, and a forgotten one still compiles but leaves a null name
// at the end.
constexpr MetricInfo kMetrics[NvidiaCollector::kMetricCount] = {
    {"nv_fb_mem_total", "MByte"},
    {"nv_fb_mem_used", "MByte"},
    {"nv_util", "%"},
    {"nv_mem_util", "%"},
    {"nv_temp", "degC"},
    {"nv_fan", "%"},
    {"nv_ecc_mode", nullptr},
    {"nv_perf_state", nullptr},
    {"nv_power_usage", "watts"},
    {"nv_graphics_clock", "MHz"},
    {"nv_sm_clock", "MHz"},
    {"nv_mem_clock", "MHz"},
    {"nv_video_clock", "MHz"},
    {"nv_max_graphics_clock", "MHz"},
    {"nv_max_sm_clock", "MHz"},
    {"nv_max_mem_clock", "MHz"},
    {"nv_max_video_clock", "MHz"},
    {"nv_ecc_uncorrected_error", nullptr},
    {"nv_ecc_corrected_error", nullptr},
    {"nv_power_max_limit", "watts"},
    {"nv_encoder_util", "%"},
    {"nv_decoder_util", "%"},
    {"nv_remapped_rows_corrected", nullptr},
    {"nv_remapped_rows_uncorrected", nullptr},
    {"nv_remapped_rows_pending", nullptr},
    {"nv_remapped_rows_failure", nullptr},
    {"nv_bar1_mem_total", "MByte"},
    {"nv_bar1_mem_used", "MByte"},
    {"nv_compute_processes", nullptr},
    {"nv_graphics_processes", nullptr},
    {"nv_violation_power", "sec"},
    {"nv_violation_thermal", "sec"},
    {"nv_violation_sync_boost", "sec"},
    {"nv_violation_board_limit", "sec"},
    {"nv_violation_low_util", "sec"},
    {"nv_violation_reliability", "sec"},
    {"nv_violation_below_app_clock", "sec"},
    {"nv_violation_below_base_clock", "sec"},
    {"nv_nvlink_crc_errors", nullptr},
    {"nv_nvlink_ecc_errors", nullptr},
    {"nv_nvlink_replay_errors", nullptr},
    {"nv_nvlink_recovery_errors", nullptr},
    {"nv_nvlink_crc_flit_errors", nullptr},
    {"nv_fb_mem_reserved", "MByte"},
};

using M = NvidiaCollector::Metric;

// Bytes per MByte as reported here: 17179869184 bytes become 16384.
constexpr double kMiB = 1048576.0;

// Exact, case-sensitive match; an empty list contains nothing.
bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Ties the configuration keys to the fields of c. A key added here also needs its field, with a
// default, in NvidiaCollectorConfig.
orvcore::Error parseConfig(const std::string& raw, NvidiaCollector::NvidiaCollectorConfig& c) {
  orvconfig::Binder b;
  b.StringList("exclude_metrics", c.excludeMetrics)
      .StringList("exclude_devices", c.excludeDevices)
      .Bool("add_pci_info_tag", c.addPciInfoTag)
      .Bool("use_pci_info_as_type_id", c.usePciInfoAsTypeId)
      .Bool("add_uuid_meta", c.addUuidMeta)
      .Bool("add_board_number_meta", c.addBoardNumberMeta)
      .Bool("add_serial_meta", c.addSerialMeta)
      .Bool("process_mig_devices", c.processMigDevices)
      .Bool("use_uuid_for_mig_device", c.useUuidForMigDevice)
      .Bool("use_slice_for_mig_device", c.useSliceForMigDevice)
      .Bool("add_fb_mem_reserved", c.addFbMemReserved);
  return b.BindText(raw, support::kConfigWhat);
}

void removeAll(std::string& s, const std::string& what) {
  // An empty pattern is found at every position and erases nothing, so without this return the
  // loop would never end.
  if (what.empty()) return;
  // The search resumes where the text was cut, so a match formed across the cut is not removed:
  // taking "ab" out of "aabb" leaves "ab".
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

// The bounds check makes kMetricCount and anything above it yield an empty string instead of
// reading past the table.
const char* NvidiaCollector::MetricName(Metric m) { return m < kMetricCount ? kMetrics[m].name : ""; }

// Translates the configured names into one bit per metric, so that the readers test a bit instead
// of comparing strings. A name that matches no metric is ignored without a message.
NvidiaCollector::Exclusions NvidiaCollector::exclusions() const {
  Exclusions e;
  for (const std::string& n : config_.excludeMetrics)
    for (unsigned i = 0; i < kMetricCount; ++i)
      if (n == kMetrics[i].name) e.set(i);
  // The reserved memory metric is opt-in: its bit is set unless the option is on. With the option
  // on, naming it in exclude_metrics still switches it off.
  if (!config_.addFbMemReserved) e.set(M::FbMemReserved);
  return e;
}

orvcore::Error NvidiaCollector::Init(const std::string& rawConfig) {
  // A repeated call on a running collector changes nothing, not even the configuration; Close has
  // to come first.
  if (init) return {};
  name = "NvidiaCollector";
  parallel = false;
  // Starts from the defaults, so that nothing of an earlier configuration survives into a second
  // Init after Close.
  config_ = NvidiaCollectorConfig{};
  // A configuration error is returned to the caller before NVML is touched, unlike an exception
  // further down, which ends in a normal return.
  if (orvcore::Error err = parseConfig(rawConfig, config_)) return err;
  meta = {{"group", "Nvidia"}, {"source", name}};
  // The abort guard: whatever escapes the binding as an exception leaves the
  // collector listed but idle instead of ending the daemon.
  try {
    return initDevices();
  } catch (const std::exception& e) {
    orvlogger::PlainStderr(e.what());
  } catch (...) {
    orvlogger::PlainStderr("unknown exception during NVML initialization");
  }
  // Keeps Read and Close from using a library whose initialization was cut short.
  init = false;
  try {
    // The cleanup may throw as well; that is swallowed so that Init still returns normally.
    nvml_.Shutdown();
  } catch (...) {
  }
  return {};
}

// Opens NVML and fills gpus_. Failing to load the library, initialize it or count the devices is
// an error for the whole collector, while a problem with a single GPU only logs and skips that
// GPU.
orvcore::Error NvidiaCollector::initDevices() {
  gpus_.clear();
  num_gpus_ = 0;
  nvml::Return r = nvml_.Init();
  // Handled apart from other failures with a fixed text, so that a node without the library gets a
  // plain message.
  if (r == nvml::ERROR_LIBRARY_NOT_FOUND) {
    orvlogger::ComponentError(name, "NVML library not found");
    return orvcore::Error::Unavailable("NVML library not found");
  }
  if (r != nvml::SUCCESS) {
    std::string text = nvml_.ErrorString(r);
    orvlogger::ComponentError(name, "Unable to initialize NVML", text);
    return orvcore::Error::Unavailable(text);
  }
  unsigned int count = 0;
  r = nvml_.DeviceGetCount(&count);
  if (r != nvml::SUCCESS) {
    std::string text = nvml_.ErrorString(r);
    orvlogger::ComponentError(name, "Unable to get device count", text);
    // NVML was already initialized at this point, and Close would not shut it down because init is
    // still false. The error text is fetched before the shutdown.
    nvml_.Shutdown();
    return orvcore::Error::Unavailable(text);
  }
  // Sized for all devices but filled without gaps, so only the first num_gpus_ entries are valid.
  // With four GPUs and device 1 excluded, entries 0 to 2 hold the GPUs 0, 2 and 3, and entry 3
  // stays empty.
  gpus_.resize(count);
  // The exclusions depend on the configuration alone, so they are computed once and copied to
  // every device.
  const Exclusions excluded = exclusions();
  for (unsigned int i = 0; i < count; ++i) {
    const std::string id = std::to_string(i);
    // A device can be excluded by its NVML index or, further down, by its PCI address. The index
    // is checked first because it needs no call to the library.
    if (contains(config_.excludeDevices, id)) {
      orvlogger::ComponentDebug(name, "Skipping excluded device", id);
      continue;
    }
    nvml::Device dev = nullptr;
    r = nvml_.DeviceGetHandleByIndex(i, &dev);
    if (r != nvml::SUCCESS) {
      orvlogger::ComponentError(name, "Unable to get device at index", i, ":", nvml_.ErrorString(r));
      continue;
    }
    nvml::PciInfo pci{};
    r = nvml_.DeviceGetPciInfo(dev, &pci);
    if (r != nvml::SUCCESS) {
      orvlogger::ComponentError(name, "Unable to get PCI info for device at index", i, ":", nvml_.ErrorString(r));
      continue;
    }
    // Upper-case hexadecimal with the function fixed to 0: domain 0, bus 59, device 0 gives
    // "00000000:3B:00.0". Entries in exclude_devices must have exactly this form to match.
    const std::string pciId = fmt::format("{:08X}:{:02X}:{:02X}.0", pci.domain, pci.bus, pci.device);
    if (contains(config_.excludeDevices, pciId)) {
      orvlogger::ComponentDebug(name, "Skipping excluded device", pciId);
      continue;
    }
    // Taken only after the last check that can skip the device, which keeps the entries
    // contiguous.
    NvidiaCollectorDevice& g = gpus_[num_gpus_];
    g.device = dev;
    // The type-id is the NVML index, not the position in gpus_, so excluding one GPU does not
    // renumber the others.
    g.tags = {{"type", "accelerator"}, {"type-id", config_.usePciInfoAsTypeId ? pciId : id}};
    // Left out when the type-id already is the PCI address, which would only repeat it.
    if (config_.addPciInfoTag && !config_.usePciInfoAsTypeId) g.tags.set("pci_identifier", pciId);
    g.meta = {{"group", "Nvidia"}, {"source", name}};
    std::string text;
    // The optional meta entries are looked up once here and reused by every reading. A failed
    // lookup is logged and the entry left out; the GPU is still measured.
    if (config_.addBoardNumberMeta) {
      r = nvml_.DeviceGetBoardPartNumber(dev, text);
      if (r == nvml::SUCCESS) g.meta.set("board_number", text);
      else orvlogger::ComponentError(name, "Unable to get boart part number for device at index", i, ":",
                                     nvml_.ErrorString(r));
    }
    if (config_.addSerialMeta) {
      r = nvml_.DeviceGetSerial(dev, text);
      if (r == nvml::SUCCESS) g.meta.set("serial", text);
      else orvlogger::ComponentError(name, "Unable to get serial number for device at index", i, ":",
                                     nvml_.ErrorString(r));
    }
    if (config_.addUuidMeta) {
      r = nvml_.DeviceGetUUID(dev, text);
      if (r == nvml::SUCCESS) g.meta.set("uuid", text);
      else orvlogger::ComponentError(name, "Unable to get UUID for device at index", i, ":", nvml_.ErrorString(r));
    }
    g.excludeMetrics = excluded;
    // Makes the finished entry visible to Read, which stops at num_gpus_.
    ++num_gpus_;
  }
  // Set even when no GPU was accepted; Read then has nothing to loop over.
  init = true;
  return {};
}

// Ends the NVML session. Clearing init makes a second Close harmless, turns Read into a no-op and
// lets Init run again.
void NvidiaCollector::Close() {
  if (init) nvml_.Shutdown();
  init = false;
}

void NvidiaCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  // The same guard as in Init: the manager's worker must not die of an
  // exception from one collector.
  try {
    // An exception leaves this loop, so the remaining GPUs are skipped for this round; the next
    // Read starts again with the first one.
    for (size_t p = 0; p < num_gpus_; ++p) {
      const NvidiaCollectorDevice& g = gpus_[p];
      // The Target only refers to the tags, meta and exclusions, which stay in gpus_ unchanged for
      // the whole call.
      readDevice({g.device, g.excludeMetrics, g.tags, g.meta, out});
      if (config_.processMigDevices) readMigDevices(p, out);
    }
  } catch (const std::exception& e) {
    orvlogger::PlainStderr(e.what());
  } catch (...) {
    orvlogger::PlainStderr("unknown exception while reading NVML");
  }
}

// Reads the MIG devices of GPU p with the same readers as the GPU itself. Each one inherits the
// GPU's tags and meta and is told apart by stype "mig" and its stype-id.
void NvidiaCollector::readMigDevices(size_t p, const MetricChan& out) {
  const NvidiaCollectorDevice& g = gpus_[p];
  unsigned int current = 0, pending = 0;
  // Only the mode in force counts; a pending change is not acted on. A GPU that cannot answer is
  // treated as having no MIG devices.
  if (nvml_.DeviceGetMigMode(g.device, &current, &pending) != nvml::SUCCESS || current == 0) return;
  unsigned int maxMig = 0;
  if (nvml_.DeviceGetMaxMigDeviceCount(g.device, &maxMig) != nvml::SUCCESS || maxMig == 0) return;
  orvlogger::ComponentDebug(name, "Reading MIG devices for GPU", p);
  for (unsigned int j = 0; j < maxMig; ++j) {
    nvml::Device mig = nullptr;
    // maxMig is the number of slots, not of existing devices, so an empty slot is passed over and
    // the numbering by j may have gaps.
    if (nvml_.DeviceGetMigDeviceHandleByIndex(g.device, j, &mig) != nvml::SUCCESS) continue;
    const Exclusions excluded = exclusions();
    orvmetric::TagMap tags = g.tags;
    tags.set("stype", "mig");
    // Tracks whether a configured naming scheme produced an id, so that a failed lookup falls back
    // to the slot number j.
    bool haveId = false;
    if (config_.useUuidForMigDevice) {
      std::string uuid;
      nvml::Return r = nvml_.DeviceGetUUID(mig, uuid);
      if (r == nvml::SUCCESS) {
        tags.set("stype-id", uuid);
        haveId = true;
      } else {
        orvlogger::ComponentError(name, "Unable to get UUID for mig device at index", j, ":", nvml_.ErrorString(r));
      }
    } else if (config_.useSliceForMigDevice) {
      std::string parentName, migName;
      if (nvml_.DeviceGetName(g.device, parentName) == nvml::SUCCESS &&
          nvml_.DeviceGetName(mig, migName) == nvml::SUCCESS) {
        // Strips the GPU's name and the word MIG to leave the slice profile: with parent "GPU X",
        // the name "GPU X MIG 1g.5gb" becomes "1g.5gb".
        removeAll(migName, parentName);
        removeAll(migName, "MIG");
        tags.set("stype-id", std::string(orvcore::TrimSpace(migName)));
        haveId = true;
      }
    }
    if (!haveId) tags.set("stype-id", std::to_string(j));
    orvmetric::MetaMap migMeta = g.meta;
    // The copied meta holds the UUID of the GPU, so it is replaced by the MIG device's own. When
    // the stype-id already carries that one, the meta keeps the GPU's UUID.
    if (migMeta.contains("uuid") && !config_.useUuidForMigDevice) {
      std::string uuid;
      if (nvml_.DeviceGetUUID(mig, uuid) == nvml::SUCCESS) migMeta.set("uuid", uuid);
    }
    // The excluded bits, tags and meta are locals of this iteration, so the Target must not be
    // kept beyond the call.
    readDevice({mig, excluded, tags, migMeta, out});
  }
}

// Runs every reader on one GPU or MIG device. An error from a reader is logged at debug level and
// does not stop the ones after it.
void NvidiaCollector::readDevice(const Target& t) {
  // The name is used for the log line below only, so a placeholder is enough when it cannot be
  // read.
  if (nvml_.DeviceGetName(t.device, nameBuf_) != nvml::SUCCESS) nameBuf_ = "NoName";
  using Reader = orvcore::Error (NvidiaCollector::*)(const Target&);
  // A new reader has to be entered here to run; the row order is the order in which the records
  // are sent.
  static constexpr struct {
    const char* what;
    Reader fn;
  } kReaders[] = {
      {"readMemoryInfo for device", &NvidiaCollector::readMemoryInfo},
      {"readUtilization for device", &NvidiaCollector::readUtilization},
      {"readTemp for device", &NvidiaCollector::readTemp},
      {"readFan for device", &NvidiaCollector::readFan},
      {"readEccMode for device", &NvidiaCollector::readEccMode},
      {"readPerfState for device", &NvidiaCollector::readPerfState},
      {"readPowerUsage for device", &NvidiaCollector::readPowerUsage},
      {"readClocks for device", &NvidiaCollector::readClocks},
      {"readMaxClocks for device", &NvidiaCollector::readMaxClocks},
      {"readEccErrors for device", &NvidiaCollector::readEccErrors},
      {"readPowerLimit for device", &NvidiaCollector::readPowerLimit},
      {"readEncUtilization for device", &NvidiaCollector::readEncUtilization},
      {"readDecUtilization for device", &NvidiaCollector::readDecUtilization},
      {"readRemappedRows for device", &NvidiaCollector::readRemappedRows},
      {"readBarMemoryInfo for device", &NvidiaCollector::readBarMemoryInfo},
      {"readProcessCounts for device", &NvidiaCollector::readProcessCounts},
      {"readViolationStats for device", &NvidiaCollector::readViolationStats},
      {"readNVLinkStats for device", &NvidiaCollector::readNVLinkStats},
  };
  for (const auto& r : kReaders) {
    if (orvcore::Error err = (this->*r.fn)(t)) orvlogger::ComponentDebug(name, r.what, nameBuf_, "failed");
  }
}

// Builds and sends one record. The tags are a separate argument because readNVLinkStats extends
// those of the device by the link.
void NvidiaCollector::sendWithTags(const Target& t, Metric m, const orvmetric::TagMap& tags,
                                   orvmetric::FieldValue v) const {
  orvmetric::MetaMap meta;
  meta.reserve(t.meta.size() + 1);
  // Works on a copy, since the unit differs per metric and the meta of the Target is shared by all
  // readers.
  meta = t.meta;
  if (kMetrics[m].unit) meta.set("unit", kMetrics[m].unit);
  orvmetric::FieldMap fields;
  fields.set("value", std::move(v));
  // The timestamp is taken here, after the NVML query, so records of one round carry slightly
  // different times.
  auto [rec, err] = orvmetric::New(kMetrics[m].name, orvmetric::TagMap(tags), std::move(meta), std::move(fields),
                                   orvcore::Now());
  // A record that cannot be built is dropped without a message.
  if (err) return;
  t.out->Send(std::move(rec));
}

void NvidiaCollector::send(const Target& t, Metric m, orvmetric::FieldValue v) const {
  sendWithTags(t, m, t.tags, std::move(v));
}

orvcore::Error NvidiaCollector::readMemoryInfo(const Target& t) {
  // One query serves all three metrics, so it is skipped only when none of them is wanted.
  if (t.excluded[M::FbMemTotal] && t.excluded[M::FbMemUsed] && t.excluded[M::FbMemReserved]) return {};
  nvml::MemoryInfo mem;
  nvml::Return r = nvml_.DeviceGetMemoryInfo(t.device, &mem, !t.excluded[M::FbMemReserved]);
  if (r != nvml::SUCCESS) return orvcore::Error(nvml_.ErrorString(r));
  if (!t.excluded[M::FbMemTotal]) send(t, M::FbMemTotal, static_cast<double>(mem.total) / kMiB);
  if (!t.excluded[M::FbMemUsed]) send(t, M::FbMemUsed, static_cast<double>(mem.used) / kMiB);
  // The query can succeed without a reserved amount; hasReserved then suppresses the record
  // instead of reporting 0.
  if (!t.excluded[M::FbMemReserved] && mem.hasReserved)
    send(t, M::FbMemReserved, static_cast<double>(mem.reserved) / kMiB);
  return {};
}

// On failure mig is left untouched, so callers must check the error before using it.
orvcore::Error NvidiaCollector::isMig(const Target& t, bool& mig) {
  unsigned int isMigDevice = 0;
  nvml::Return r = nvml_.DeviceIsMigDeviceHandle(t.device, &isMigDevice);
  if (r != nvml::SUCCESS) return orvcore::Error(nvml_.ErrorString(r));
  mig = isMigDevice != 0;
  return {};
}

orvcore::Error NvidiaCollector::readUtilization(const Target& t) {
  bool mig = false;
  if (orvcore::Error err = isMig(t, mig)) return err;
  // MIG devices get no utilization records; this is a normal case, not an error.
  if (mig) return {};
  if (t.excluded[M::Util] && t.excluded[M::MemUtil]) return {};
  nvml::Utilization u{};
  // Like most readers here, a failed query yields no record and no error, so an unsupported
  // quantity does not fill the debug log each round.
  if (nvml_.DeviceGetUtilizationRates(t.device, &u) != nvml::SUCCESS) return {};
  if (!t.excluded[M::Util]) send(t, M::Util, static_cast<double>(u.gpu));
  if (!t.excluded[M::MemUtil]) send(t, M::MemUtil, static_cast<double>(u.memory));
  return {};
}

orvcore::Error NvidiaCollector::readTemp(const Target& t) {
  if (t.excluded[M::Temp]) return {};
  unsigned int v = 0;
  // The record depends on the query succeeding, so the initial 0 is never sent as a temperature.
  if (nvml_.DeviceGetTemperature(t.device, nvml::TEMPERATURE_GPU, &v) == nvml::SUCCESS)
    send(t, M::Temp, static_cast<double>(v));
  return {};
}

orvcore::Error NvidiaCollector::readFan(const Target& t) {
  if (t.excluded[M::Fan]) return {};
  unsigned int v = 0;
  // A GPU whose fan speed cannot be read just has no such record.
  if (nvml_.DeviceGetFanSpeed(t.device, &v) == nvml::SUCCESS) send(t, M::Fan, static_cast<double>(v));
  return {};
}

orvcore::Error NvidiaCollector::readEccMode(const Target& t) {
  if (t.excluded[M::EccMode]) return {};
  int current = 0, pending = 0;
  nvml::Return r = nvml_.DeviceGetEccMode(t.device, &current, &pending);
  if (r == nvml::SUCCESS) {
    send(t, M::EccMode, std::string(pending == 0 ? "OFF" : pending == 1 ? "ON" : "UNKNOWN"));
  } else if (r == nvml::ERROR_NOT_SUPPORTED) {
    // A device without ECC still gets a record, so it can be told apart from one where the query
    // failed and nothing is sent.
    send(t, M::EccMode, std::string("N/A"));
  }
  return {};
}

orvcore::Error NvidiaCollector::readPerfState(const Target& t) {
  if (t.excluded[M::PerfState]) return {};
  int state = 0;
  if (nvml_.DeviceGetPerformanceState(t.device, &state) == nvml::SUCCESS)
    send(t, M::PerfState, fmt::format("P{}", state));
  return {};
}

orvcore::Error NvidiaCollector::readPowerUsage(const Target& t) {
  if (t.excluded[M::PowerUsage]) return {};
  int mode = 0;
  // Power is read only while power management is reported as enabled; otherwise there is no
  // record.
  if (nvml_.DeviceGetPowerManagementMode(t.device, &mode) != nvml::SUCCESS || mode != 1) return {};
  unsigned int mw = 0;
  if (nvml_.DeviceGetPowerUsage(t.device, &mw) == nvml::SUCCESS)
    send(t, M::PowerUsage, static_cast<double>(mw) / 1000.0);
  return {};
}

orvcore::Error NvidiaCollector::readClocks(const Target& t) {
  static constexpr std::pair<M, nvml::ClockType> kClocks[] = {{M::GraphicsClock, nvml::CLOCK_GRAPHICS},
                                                             {M::SmClock, nvml::CLOCK_SM},
                                                             {M::MemClock, nvml::CLOCK_MEM},
                                                             {M::VideoClock, nvml::CLOCK_VIDEO}};
  // Each clock is a query of its own, so one that is unsupported does not cost the others.
  for (const auto& [m, type] : kClocks) {
    if (t.excluded[m]) continue;
    unsigned int mhz = 0;
    if (nvml_.DeviceGetClockInfo(t.device, type, &mhz) == nvml::SUCCESS) send(t, m, static_cast<double>(mhz));
  }
  return {};
}

orvcore::Error NvidiaCollector::readMaxClocks(const Target& t) {
  // Same clock types as in readClocks, but asking for the upper limits and sent under their own
  // metrics.
  static constexpr std::pair<M, nvml::ClockType> kClocks[] = {{M::MaxGraphicsClock, nvml::CLOCK_GRAPHICS},
                                                             {M::MaxSmClock, nvml::CLOCK_SM},
                                                             {M::MaxMemClock, nvml::CLOCK_MEM},
                                                             {M::MaxVideoClock, nvml::CLOCK_VIDEO}};
  for (const auto& [m, type] : kClocks) {
    if (t.excluded[m]) continue;
    unsigned int mhz = 0;
    if (nvml_.DeviceGetMaxClockInfo(t.device, type, &mhz) == nvml::SUCCESS) send(t, m, static_cast<double>(mhz));
  }
  return {};
}

orvcore::Error NvidiaCollector::readEccErrors(const Target& t) {
  static constexpr std::pair<M, nvml::MemoryErrorType> kErrors[] = {
      {M::EccUncorrected, nvml::MEMORY_ERROR_TYPE_UNCORRECTED}, {M::EccCorrected, nvml::MEMORY_ERROR_TYPE_CORRECTED}};
  for (const auto& [m, type] : kErrors) {
    if (t.excluded[m]) continue;
    unsigned long long n = 0;
    // The aggregate counters are lifetime totals of the device, not errors since the last reading.
    if (nvml_.DeviceGetTotalEccErrors(t.device, type, nvml::AGGREGATE_ECC, &n) == nvml::SUCCESS)
      send(t, m, static_cast<double>(n));
  }
  return {};
}

orvcore::Error NvidiaCollector::readPowerLimit(const Target& t) {
  if (t.excluded[M::PowerMaxLimit]) return {};
  unsigned int mw = 0;
  if (nvml_.DeviceGetPowerManagementLimit(t.device, &mw) == nvml::SUCCESS)
    send(t, M::PowerMaxLimit, static_cast<double>(mw) / 1000.0);
  return {};
}

orvcore::Error NvidiaCollector::readEncUtilization(const Target& t) {
  bool mig = false;
  if (orvcore::Error err = isMig(t, mig)) return err;
  // The encoder load is not read for MIG devices; readDecUtilization follows the same rule.
  if (mig || t.excluded[M::EncoderUtil]) return {};
  unsigned int v = 0;
  if (nvml_.DeviceGetEncoderUtilization(t.device, &v) == nvml::SUCCESS) send(t, M::EncoderUtil, static_cast<double>(v));
  return {};
}

orvcore::Error NvidiaCollector::readDecUtilization(const Target& t) {
  bool mig = false;
  if (orvcore::Error err = isMig(t, mig)) return err;
  if (mig || t.excluded[M::DecoderUtil]) return {};
  unsigned int v = 0;
  if (nvml_.DeviceGetDecoderUtilization(t.device, &v) == nvml::SUCCESS) send(t, M::DecoderUtil, static_cast<double>(v));
  return {};
}

orvcore::Error NvidiaCollector::readRemappedRows(const Target& t) {
  if (t.excluded[M::RemappedCorrected] && t.excluded[M::RemappedUncorrected] && t.excluded[M::RemappedPending] &&
      t.excluded[M::RemappedFailure])
    return {};
  nvml::RemappedRows rows;
  if (nvml_.DeviceGetRemappedRows(t.device, &rows) != nvml::SUCCESS) return {};
  if (!t.excluded[M::RemappedCorrected]) send(t, M::RemappedCorrected, static_cast<double>(rows.corrected));
  if (!t.excluded[M::RemappedUncorrected]) send(t, M::RemappedUncorrected, static_cast<double>(rows.uncorrected));
  // Pending and failure are flags, reduced to the integers 0 or 1, while the two row counts above
  // are sent as floating point.
  if (!t.excluded[M::RemappedPending]) send(t, M::RemappedPending, int64_t{rows.pending != 0 ? 1 : 0});
  if (!t.excluded[M::RemappedFailure]) send(t, M::RemappedFailure, int64_t{rows.failure != 0 ? 1 : 0});
  return {};
}

orvcore::Error NvidiaCollector::readBarMemoryInfo(const Target& t) {
  if (t.excluded[M::Bar1MemTotal] && t.excluded[M::Bar1MemUsed]) return {};
  nvml::BAR1Memory mem{};
  nvml::Return r = nvml_.DeviceGetBAR1MemoryInfo(t.device, &mem);
  // Unlike most readers, this one and readMemoryInfo pass a failed query on, so it appears in the
  // debug log.
  if (r != nvml::SUCCESS) return orvcore::Error(nvml_.ErrorString(r));
  if (!t.excluded[M::Bar1MemTotal]) send(t, M::Bar1MemTotal, static_cast<double>(mem.bar1Total) / kMiB);
  if (!t.excluded[M::Bar1MemUsed]) send(t, M::Bar1MemUsed, static_cast<double>(mem.bar1Used) / kMiB);
  return {};
}

orvcore::Error NvidiaCollector::readProcessCounts(const Target& t) {
  unsigned int n = 0;
  // The exclusion is tested first, which saves the query. Sharing n is fine because it is sent
  // only after a successful call has written it.
  if (!t.excluded[M::ComputeProcesses] && nvml_.DeviceGetComputeRunningProcessCount(t.device, &n) == nvml::SUCCESS)
    send(t, M::ComputeProcesses, static_cast<int64_t>(n));
  if (!t.excluded[M::GraphicsProcesses] && nvml_.DeviceGetGraphicsRunningProcessCount(t.device, &n) == nvml::SUCCESS)
    send(t, M::GraphicsProcesses, static_cast<int64_t>(n));
  return {};
}

orvcore::Error NvidiaCollector::readViolationStats(const Target& t) {
  static constexpr std::pair<M, nvml::PerfPolicyType> kPolicies[] = {
      {M::ViolationPower, nvml::PERF_POLICY_POWER},
      {M::ViolationThermal, nvml::PERF_POLICY_THERMAL},
      {M::ViolationSyncBoost, nvml::PERF_POLICY_SYNC_BOOST},
      {M::ViolationBoardLimit, nvml::PERF_POLICY_BOARD_LIMIT},
      {M::ViolationLowUtil, nvml::PERF_POLICY_LOW_UTILIZATION},
      {M::ViolationReliability, nvml::PERF_POLICY_RELIABILITY},
      {M::ViolationBelowAppClock, nvml::PERF_POLICY_TOTAL_APP_CLOCKS},
      {M::ViolationBelowBaseClock, nvml::PERF_POLICY_TOTAL_BASE_CLOCKS}};
  for (const auto& [m, policy] : kPolicies) {
    if (t.excluded[m]) continue;
    nvml::ViolationTime v{};
    if (nvml_.DeviceGetViolationStatus(t.device, policy, &v) == nvml::SUCCESS)
      send(t, m, static_cast<double>(v.violationTime) * 1e-9);
  }
  return {};
}

orvcore::Error NvidiaCollector::readNVLinkStats(const Target& t) {
  static constexpr std::pair<M, nvml::NvLinkErrorCounter> kCounters[] = {
      {M::NvLinkCrcErrors, nvml::NVLINK_ERROR_DL_CRC_DATA},
      {M::NvLinkEccErrors, nvml::NVLINK_ERROR_DL_ECC_DATA},
      {M::NvLinkReplayErrors, nvml::NVLINK_ERROR_DL_REPLAY},
      {M::NvLinkRecoveryErrors, nvml::NVLINK_ERROR_DL_RECOVERY},
      {M::NvLinkCrcFlitErrors, nvml::NVLINK_ERROR_DL_CRC_FLIT}};
  bool any = false;
  // Checked up front so that the links are not probed at all when every counter is excluded.
  for (const auto& c : kCounters) any = any || !t.excluded[c.first];
  if (!any) return {};
  orvmetric::TagMap tags;
  for (unsigned int link = 0; link < nvml::NVLINK_MAX_LINKS; ++link) {
    int active = 0;
    // Tries every possible link number; links that are absent or inactive are passed over.
    if (nvml_.DeviceGetNvLinkState(t.device, link, &active) != nvml::SUCCESS || active != 1) continue;
    // Starts again from the device's tags for each link. On a MIG device the stype and stype-id
    // set before are replaced by those of the link.
    tags = t.tags;
    tags.set("stype", "nvlink");
    tags.set("stype-id", std::to_string(link));
    for (const auto& [m, counter] : kCounters) {
      if (t.excluded[m]) continue;
      unsigned long long n = 0;
      if (nvml_.DeviceGetNvLinkErrorCounter(t.device, link, counter, &n) == nvml::SUCCESS)
        sendWithTags(t, m, tags, static_cast<uint64_t>(n));
    }
  }
  return {};
}

}  // namespace collectors
