/*
 * Publishes readings of AMD GPUs, taken from the metrics table that ROCm SMI fills for each
 * device. Init loads the library, walks the device indexes and prepares for each kept GPU its
 * handle, tags and list of metrics to send, so that Read only has to fetch a table and copy
 * numbers out of it. The constant metric list ties record names to table members and is addressed
 * by position from both methods. Read and Close act on the library only after Init has succeeded,
 * and Close must run before Init can set the collector up again.
 */
#include "collectors/rocmsmiMetric.h"

#include <fmt/format.h>

#include <algorithm>

#include "collectors/collectorToolkit.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

using rocm_smi::RSMI_gpu_metrics;

// Pairs a record name with a pointer to a 16-bit member of the metrics table, so Read can fetch
// any plain quantity with one expression. The null entry makes Read send four records from the HBM
// array instead of one.
struct MetricField {
  const char* name;
  uint16_t RSMI_gpu_metrics::*field;  // nullptr: the four HBM temperatures
};

// The order of the records of one device.
constexpr MetricField kMetrics[] = {
    {"rocm_gfx_util", &RSMI_gpu_metrics::Average_gfx_activity},
    {"rocm_umc_util", &RSMI_gpu_metrics::Average_umc_activity},
    {"rocm_mm_util", &RSMI_gpu_metrics::Average_mm_activity},
    {"rocm_avg_power", &RSMI_gpu_metrics::Average_socket_power},
    {"rocm_temp_mem", &RSMI_gpu_metrics::Temperature_mem},
    {"rocm_temp_hotspot", &RSMI_gpu_metrics::Temperature_hotspot},
    {"rocm_temp_edge", &RSMI_gpu_metrics::Temperature_edge},
    {"rocm_temp_vrgfx", &RSMI_gpu_metrics::Temperature_vrgfx},
    {"rocm_temp_vrsoc", &RSMI_gpu_metrics::Temperature_vrsoc},
    {"rocm_temp_vrmem", &RSMI_gpu_metrics::Temperature_vrmem},
    {"rocm_gfx_clock", &RSMI_gpu_metrics::Average_gfxclk_frequency},
    {"rocm_soc_clock", &RSMI_gpu_metrics::Average_socclk_frequency},
    {"rocm_u_clock", &RSMI_gpu_metrics::Average_uclk_frequency},
    {"rocm_v0_clock", &RSMI_gpu_metrics::Average_vclk0_frequency},
    {"rocm_v1_clock", &RSMI_gpu_metrics::Average_vclk1_frequency},
    {"rocm_d0_clock", &RSMI_gpu_metrics::Average_dclk0_frequency},
    {"rocm_d1_clock", &RSMI_gpu_metrics::Average_dclk1_frequency},
    {"rocm_temp_hbm", nullptr},
};
// Follows the array's length, so a new row is picked up by Init without another change. Positions
// below this count are what sendMetrics holds.
constexpr size_t kMetricCount = sizeof(kMetrics) / sizeof(kMetrics[0]);

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Writes into the caller's struct, which Init has just reset to its defaults, so that nothing from
// an earlier configuration remains.
orvcore::Error parseConfig(const std::string& raw, RocmSmiCollector::RocmSmiCollectorConfig& c) {
  orvconfig::Binder b;
  b.StringList("exclude_metrics", c.excludeMetrics)
      .StringList("exclude_devices", c.excludeDevices)
      .Bool("add_pci_info_tag", c.addPciInfoTag)
      .Bool("use_pci_info_as_type_id", c.usePciInfoAsTypeId)
      .Bool("add_serial_meta", c.addSerialMeta);
  return b.BindText(raw, support::kConfigWhat);
}

}  // namespace

// Does nothing while the collector is already set up, so the library is not initialised a second
// time without a shutdown in between. The configuration is read first, because an error there
// returns before the library is touched.
orvcore::Error RocmSmiCollector::Init(const std::string& rawConfig) {
  if (init) return {};
  name = "RocmSmiCollector";
  parallel = false;
  meta = {{"group", "AMD"}, {"source", name}};
  config_ = RocmSmiCollectorConfig{};
  devices_.clear();
  if (orvcore::Error err = parseConfig(rawConfig, config_)) {
    orvlogger::ComponentError(name, "Error reading config:", err.message());
    return err;
  }
  orvcore::Error loadErr = rocm_smi::Init();
  // Logged before the error check, so the name of the library appears even when its initialisation
  // fails.
  if (!rocm_smi::LoadedLibrary().empty()) orvlogger::ComponentDebug(name, "loaded", rocm_smi::LoadedLibrary());
  if (orvcore::Error& err = loadErr) {
    orvlogger::ComponentError(name, "failed to initialize ROCm SMI library");
    orvlogger::ComponentDebug(name, err.message());
    return orvcore::Error::Unavailable("failed to initialize ROCm SMI library");
  }
  // Every way out below with an error leaves the library as it found it.
  // These are faults of the node's GPUs or driver, not of the configuration.
  auto fail = [&](std::string text) {
    orvlogger::ComponentError(name, text);
    rocm_smi::Shutdown();
    devices_.clear();
    return orvcore::Error::Unavailable(std::move(text));
  };
  uint32_t count = 0;
  // From here on the library is initialised, so an error return has to go through fail to pair it
  // with a shutdown.
  if (rocm_smi::rsmi_num_monitor_devices(&count) != rocm_smi::STATUS_SUCCESS)
    return fail("failed to get number of GPUs from ROCm SMI library");
  for (uint32_t i = 0; i < count; ++i) {
    const std::string id = std::to_string(i);
    // Exclusion by index comes before any call for the device, so a GPU that does not answer can
    // be excluded this way and no longer makes Init fail. Exclusion by PCI address needs the
    // handle and the PCI query to work first.
    if (contains(config_.excludeDevices, id)) continue;
    RocmSmiCollectorDevice d;
    if (rocm_smi::DeviceGetHandleByIndex(i, &d.device) != rocm_smi::STATUS_SUCCESS)
      return fail(fmt::format("failed to get handle for GPU {}", i));
    rocm_smi::PciInfo pci;
    if (rocm_smi::DeviceGetPciInfo(d.device, &pci) != rocm_smi::STATUS_SUCCESS)
      return fail(fmt::format("failed to get PCI information for GPU {}", i));
    // Upper-case hexadecimal with fixed widths: domain 0, bus 0x4a, device 0, function 0 gives
    // 00000000:4A:00.0. The entries of exclude_devices are compared as plain text, so they must be
    // spelled exactly like this.
    const std::string pciId = fmt::format("{:08X}:{:02X}:{:02X}.{:X}", pci.domain, pci.bus, pci.device, pci.function);
    if (contains(config_.excludeDevices, pciId)) continue;
    d.index = static_cast<int>(i);
    d.tags = {{"type", "accelerator"}, {"type-id", config_.usePciInfoAsTypeId ? pciId : id}};
    // Left out when the address already serves as type-id, where the tag would only repeat it.
    if (config_.addPciInfoTag && !config_.usePciInfoAsTypeId) d.tags.set("pci_identifier", pciId);
    d.meta = {{"group", "AMD"}, {"source", name}};
    if (config_.addSerialMeta) {
      std::string serial;
      rocm_smi::Status s = rocm_smi::DeviceGetSerialNumber(d.device, serial);
      // A missing serial number is logged but does not drop the device; it is sent without that
      // meta entry.
      if (s == rocm_smi::STATUS_SUCCESS) d.meta.set("serial", serial);
      else orvlogger::ComponentError(name, "Unable to get serial number for device at index", i, ":",
                                     rocm_smi::StatusStringNoError(s));
    }
    d.excludeMetrics = config_.excludeMetrics;
    // Names are compared once here and kept as ascending positions, so Read does no string lookups
    // and still sends in table order.
    for (unsigned m = 0; m < kMetricCount; ++m)
      if (!contains(d.excludeMetrics, kMetrics[m].name)) d.sendMetrics.push_back(m);
    // Copied after the PCI tag has been decided, so the HBM records carry the same device tags
    // plus their own stype and stype-id, 0 to 3.
    for (int h = 0; h < 4; ++h) {
      d.hbmTags[h] = d.tags;
      d.hbmTags[h].set("stype", "device");
      d.hbmTags[h].set("stype-id", std::to_string(h));
    }
    devices_.push_back(std::move(d));
  }
  init = true;
  return {};
}

void RocmSmiCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  // One time stamp for all devices, so the records of one reading line up.
  const orvcore::Time now = orvcore::Now();
  RSMI_gpu_metrics table;
  orvmetric::FieldMap fields;
  for (RocmSmiCollectorDevice& d : devices_) {
    rocm_smi::Status s = rocm_smi::DeviceGetMetrics(d.device, &table);
    if (s != rocm_smi::STATUS_SUCCESS) {
      orvlogger::ComponentError(name, "Unable to get metrics for device at index", d.index, ":",
                                rocm_smi::StatusStringNoError(s));
      // Only this device is skipped for this reading; the others go on, and it is tried again at
      // the next one.
      continue;
    }
    if (refusedLayout(d, table)) continue;
    for (unsigned m : d.sendMetrics) {
      if (kMetrics[m].field) {
        // Applies the member pointer to the table just read. The field map is reused, each set
        // replacing the previous value before the next Send.
        fields.set("value", orvmetric::FieldValue(static_cast<uint64_t>(table.*(kMetrics[m].field))));
        Send(out, kMetrics[m].name, d.tags, d.meta, fields, now);
        continue;
      }
      for (int h = 0; h < 4; ++h) {
        fields.set("value", orvmetric::FieldValue(static_cast<uint64_t>(table.Temperature_hbm[h])));
        Send(out, kMetrics[m].name, d.hbmTags[h], d.meta, fields, now);
      }
    }
  }
}

// A table of another layout would put other quantities under these names:
// such a device sends nothing, and says why once.
bool RocmSmiCollector::refusedLayout(RocmSmiCollectorDevice& d, const RSMI_gpu_metrics& t) {
  // Checked at each reading, before any value is used; the flag below silences only the repeated
  // message, not the check.
  if (rocm_smi::MetricsLayoutKnown(t.FormatRevision, t.ContentRevision)) return false;
  if (!d.layoutRefused)
    orvlogger::ComponentError(
        name, fmt::format("GPU metrics table revision {}.{} of device at index {} not supported (read: {}.{} to {}.{}); "
                          "no metrics from this device",
                          t.FormatRevision, t.ContentRevision, d.index, rocm_smi::kMetricsFormatRevision,
                          rocm_smi::kMetricsContentMin, rocm_smi::kMetricsFormatRevision,
                          rocm_smi::kMetricsContentMax));
  d.layoutRefused = true;
  return true;
}

void RocmSmiCollector::Close() {
  // The shutdown is attempted only after a successful Init, since a failed one has already undone
  // its own. A failure is just logged, and the state is cleared either way so that Init can run
  // again.
  if (init && rocm_smi::Shutdown() != rocm_smi::STATUS_SUCCESS)
    orvlogger::ComponentError(name, "Failed to shutdown ROCm SMI library");
  devices_.clear();
  init = false;
}

}  // namespace collectors
