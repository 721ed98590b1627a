#pragma once
// A binding of ROCm SMI, AMD's system management library, loaded at run
// time: nothing of it is linked or included. Init loads it by name through
// the normal library search path, with lazy binding and global symbol
// visibility, trying kLibraryNames in order (the first that opens serves:
// releases and distributions install it under different sonames); the calls are
// resolved by name when first needed, so a library without an entry point
// that the daemon never calls still serves.
//
// The binding keeps one library per process (ROCm SMI itself is
// process-wide): Init loads it, Shutdown releases it. Status values are
// rsmi_status_t's; the per-device calls check the device's supported
// functions first and answer STATUS_NOT_SUPPORTED without calling the
// library when the device does not list the function.
//
// Thread safety: none; the serial "rocm_smi" collector calls it from the
// collector manager's worker thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/orvCore/error.h"

namespace rocm_smi {

// rsmi_status_t.
using Status = uint32_t;
constexpr Status STATUS_SUCCESS = 0;
constexpr Status STATUS_INVALID_ARGS = 1;
constexpr Status STATUS_NOT_SUPPORTED = 2;
constexpr Status STATUS_INIT_ERROR = 8;
constexpr Status STATUS_NOT_FOUND = 10;
constexpr Status STATUS_NO_DATA = 14;
constexpr Status STATUS_UNKNOWN_ERROR = 0xFFFFFFFF;

constexpr const char* kLibraryName = "librocm_smi64.so.5.0.50100";
// The names tried, in order: the historical one, the sonames of current ROCm
// releases (newest first) and of Debian (.so.1), then the development link.
constexpr const char* kLibraryNames[] = {kLibraryName,          "librocm_smi64.so.7", "librocm_smi64.so.6",
                                         "librocm_smi64.so.5", "librocm_smi64.so.2", "librocm_smi64.so.1",
                                         "librocm_smi64.so"};

// The metrics tables whose layout RSMI_gpu_metrics describes: format
// revision 1, content revisions 1 to 3. Revision 1.0 put the clock counter
// first, and 1.4 on (and the format 2 tables of APUs) lay the fields out
// differently, so reading them through this record would give wrong values.
constexpr uint8_t kMetricsFormatRevision = 1;
constexpr uint8_t kMetricsContentMin = 1;
constexpr uint8_t kMetricsContentMax = 3;
constexpr bool MetricsLayoutKnown(uint8_t format, uint8_t content) {
  return format == kMetricsFormatRevision && content >= kMetricsContentMin && content <= kMetricsContentMax;
}

// What a device supports: function name -> variant id -> sub-variant ids.
using SupportedFunctions = std::map<std::string, std::map<uint64_t, std::vector<uint64_t>>, std::less<>>;

struct DeviceHandle {
  uint16_t handle = 0;  // the device id ROCm SMI reports
  uint32_t index = 0;   // the device index every call passes on
  SupportedFunctions supported;
};

// The first 96 bytes of rsmi_gpu_metrics_t (after its metrics_table_header_t),
// field for field in ROCm SMI's order and widths.
struct RSMI_gpu_metrics {
  uint16_t StructureSize;
  uint8_t FormatRevision;
  uint8_t ContentRevision;
  uint16_t Temperature_edge;
  uint16_t Temperature_hotspot;
  uint16_t Temperature_mem;
  uint16_t Temperature_vrgfx;
  uint16_t Temperature_vrsoc;
  uint16_t Temperature_vrmem;
  uint16_t Average_gfx_activity;
  uint16_t Average_umc_activity;
  uint16_t Average_mm_activity;
  uint16_t Average_socket_power;
  uint64_t Energy_accumulator;
  uint64_t System_clock_counter;
  uint16_t Average_gfxclk_frequency;
  uint16_t Average_socclk_frequency;
  uint16_t Average_uclk_frequency;
  uint16_t Average_vclk0_frequency;
  uint16_t Average_dclk0_frequency;
  uint16_t Average_vclk1_frequency;
  uint16_t Average_dclk1_frequency;
  uint16_t Current_gfxclk;
  uint16_t Current_socclk;
  uint16_t Current_uclk;
  uint16_t Current_vclk0;
  uint16_t Current_dclk0;
  uint16_t Current_vclk1;
  uint16_t Current_dclk1;
  uint32_t Throttle_status;
  uint16_t Current_fan_speed;
  uint16_t Pcie_link_width;
  uint16_t Pcie_link_speed;
  uint16_t Padding;
  uint32_t Gfx_activity_acc;
  uint32_t Mem_actvity_acc;
  uint16_t Temperature_hbm[4];
};
static_assert(sizeof(RSMI_gpu_metrics) == 96, "ROCm SMI's metrics table layout");

struct PciInfo {
  uint32_t domain = 0, bus = 0, device = 0, function = 0;
};

// Loads the library and calls rsmi_init(0). When none of the names opens, the
// error is "error opening librocm_smi64.so.5.0.50100: <loader's text>",
// followed by the other names tried.
orvcore::Error Init();
// The name under which the last Init opened the library, also when rsmi_init
// then failed (empty when no name opened).
const std::string& LoadedLibrary();
// rsmi_shut_down, then the library is unloaded (it stays loaded when the
// shutdown fails).
Status Shutdown();

Status rsmi_num_monitor_devices(uint32_t* count);
// rsmi_dev_id_get, then the device's supported functions.
Status DeviceGetHandleByIndex(uint32_t index, DeviceHandle* out);
Status DeviceGetPciInfo(const DeviceHandle& d, PciInfo* out);
Status DeviceGetSerialNumber(const DeviceHandle& d, std::string& out);
Status DeviceGetMetrics(const DeviceHandle& d, RSMI_gpu_metrics* out);
// The status's description (empty when the library offers none).
std::string StatusStringNoError(Status s);

}  // namespace rocm_smi
