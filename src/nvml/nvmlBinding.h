#pragma once
// A binding of NVML, the NVIDIA Management Library, loaded at run time:
// nothing of NVML is linked or included. Init loads "libnvidia-ml.so.1" by
// name through the normal library search path and resolves the entry points
// the installed library offers, the newest version of each first. An entry
// point the library lacks makes only its own calls fail (FUNCTION_NOT_FOUND);
// only nvmlInit is needed to initialise.
//
// The types and constants are those NVIDIA publishes for the C interface
// (return codes, the memory v1 and v2 layouts with their version field,
// BAR1 memory, PCI information, utilisation, violation time), declared here
// for the few calls the daemon makes. Every value is only valid when the call
// returned SUCCESS.
//
// Thread safety: none; one thread uses a Library (the collector manager's
// worker for the serial "nvidia" collector).

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/dynLib/dynLib.h"

namespace nvml {

// nvmlReturn_t.
using Return = int;
constexpr Return SUCCESS = 0;
constexpr Return ERROR_UNINITIALIZED = 1;
constexpr Return ERROR_INVALID_ARGUMENT = 2;
constexpr Return ERROR_NOT_SUPPORTED = 3;
constexpr Return ERROR_INSUFFICIENT_SIZE = 7;
constexpr Return ERROR_LIBRARY_NOT_FOUND = 12;
constexpr Return ERROR_FUNCTION_NOT_FOUND = 13;
constexpr Return ERROR_ARGUMENT_VERSION_MISMATCH = 25;
constexpr Return ERROR_UNKNOWN = 999;

// nvmlDevice_t: an opaque handle of a GPU or of a MIG device.
struct DeviceSt;
using Device = DeviceSt*;

// nvmlClockType_t.
enum ClockType : int { CLOCK_GRAPHICS = 0, CLOCK_SM = 1, CLOCK_MEM = 2, CLOCK_VIDEO = 3 };
// nvmlMemoryErrorType_t and nvmlEccCounterType_t.
enum MemoryErrorType : int { MEMORY_ERROR_TYPE_CORRECTED = 0, MEMORY_ERROR_TYPE_UNCORRECTED = 1 };
enum EccCounterType : int { VOLATILE_ECC = 0, AGGREGATE_ECC = 1 };
// nvmlPerfPolicyType_t.
enum PerfPolicyType : int {
  PERF_POLICY_POWER = 0,
  PERF_POLICY_THERMAL = 1,
  PERF_POLICY_SYNC_BOOST = 2,
  PERF_POLICY_BOARD_LIMIT = 3,
  PERF_POLICY_LOW_UTILIZATION = 4,
  PERF_POLICY_RELIABILITY = 5,
  PERF_POLICY_TOTAL_APP_CLOCKS = 10,
  PERF_POLICY_TOTAL_BASE_CLOCKS = 11,
};
// nvmlNvLinkErrorCounter_t.
enum NvLinkErrorCounter : int {
  NVLINK_ERROR_DL_REPLAY = 0,
  NVLINK_ERROR_DL_RECOVERY = 1,
  NVLINK_ERROR_DL_CRC_FLIT = 2,
  NVLINK_ERROR_DL_CRC_DATA = 3,
  NVLINK_ERROR_DL_ECC_DATA = 4,
};
constexpr unsigned NVLINK_MAX_LINKS = 18;
constexpr int TEMPERATURE_GPU = 0;

// nvmlMemory_t (v1).
struct Memory {
  unsigned long long total, free, used;
};
// nvmlMemory_v2_t: "used" without the memory the driver reserves.
struct Memory_v2 {
  unsigned int version;
  unsigned long long total, reserved, free, used;
};
// NVML_STRUCT_VERSION(Memory, 2): the size in the low bits, the version in the top byte.
constexpr unsigned int Memory_v2_version = static_cast<unsigned int>(sizeof(Memory_v2)) | (2u << 24);
// nvmlBAR1Memory_t.
struct BAR1Memory {
  unsigned long long bar1Total, bar1Free, bar1Used;
};
// nvmlPciInfo_t as of nvmlDeviceGetPciInfo_v3; v1 and v2 have domain, bus and
// device at the same offsets and are no larger.
struct PciInfo {
  char busIdLegacy[16];
  unsigned int domain, bus, device, pciDeviceId, pciSubSystemId;
  char busId[32];
};
// nvmlUtilization_t.
struct Utilization {
  unsigned int gpu, memory;
};
// nvmlViolationTime_t.
struct ViolationTime {
  unsigned long long referenceTime, violationTime;
};

// Frame-buffer memory in bytes, whichever version the library offers.
// used is the first version's: allocated and reserved memory together.
struct MemoryInfo {
  unsigned long long total = 0, used = 0;
  unsigned long long reserved = 0;  // only with hasReserved
  bool hasReserved = false;
};
struct RemappedRows {
  unsigned int corrected = 0, uncorrected = 0, pending = 0, failure = 0;
};

class Library {
 public:
  Library();
  ~Library();  // shuts NVML down if still initialised
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  static constexpr const char* kLibraryName = "libnvidia-ml.so.1";

  // Loads the library and initialises NVML: SUCCESS, ERROR_LIBRARY_NOT_FOUND
  // when the library cannot be loaded, or NVML's own failure.
  Return Init();
  // Shuts NVML down and unloads the library.
  Return Shutdown();
  bool Loaded() const { return lib_.IsOpen(); }

  // NVML's text for a return code (a text of our own where the library
  // offers none, e.g. when it could not be loaded).
  std::string ErrorString(Return r) const;

  Return DeviceGetCount(unsigned int* count) const;
  Return DeviceGetHandleByIndex(unsigned int index, Device* device) const;
  Return DeviceGetPciInfo(Device d, PciInfo* info) const;
  Return DeviceGetBoardPartNumber(Device d, std::string& out) const;
  Return DeviceGetSerial(Device d, std::string& out) const;
  Return DeviceGetUUID(Device d, std::string& out) const;
  Return DeviceGetName(Device d, std::string& out) const;
  // Total and used (reserved included) from nvmlDeviceGetMemoryInfo; with
  // wantReserved also the reserved amount from the second version, which
  // may fail on its own without taking total and used with it. A library
  // without the first version answers from the second (used + reserved).
  Return DeviceGetMemoryInfo(Device d, MemoryInfo* info, bool wantReserved = false) const;
  Return DeviceGetBAR1MemoryInfo(Device d, BAR1Memory* info) const;
  Return DeviceIsMigDeviceHandle(Device d, unsigned int* isMig) const;
  Return DeviceGetUtilizationRates(Device d, Utilization* u) const;
  Return DeviceGetTemperature(Device d, int sensor, unsigned int* temp) const;
  Return DeviceGetFanSpeed(Device d, unsigned int* speed) const;
  Return DeviceGetEccMode(Device d, int* current, int* pending) const;
  Return DeviceGetPerformanceState(Device d, int* state) const;
  Return DeviceGetPowerManagementMode(Device d, int* mode) const;
  Return DeviceGetPowerUsage(Device d, unsigned int* milliwatts) const;
  Return DeviceGetClockInfo(Device d, ClockType type, unsigned int* mhz) const;
  Return DeviceGetMaxClockInfo(Device d, ClockType type, unsigned int* mhz) const;
  Return DeviceGetTotalEccErrors(Device d, MemoryErrorType e, EccCounterType c, unsigned long long* count) const;
  Return DeviceGetPowerManagementLimit(Device d, unsigned int* milliwatts) const;
  Return DeviceGetEncoderUtilization(Device d, unsigned int* percent) const;
  Return DeviceGetDecoderUtilization(Device d, unsigned int* percent) const;
  Return DeviceGetRemappedRows(Device d, RemappedRows* rows) const;
  // The number of running compute / graphics processes.
  Return DeviceGetComputeRunningProcessCount(Device d, unsigned int* count) const;
  Return DeviceGetGraphicsRunningProcessCount(Device d, unsigned int* count) const;
  Return DeviceGetViolationStatus(Device d, PerfPolicyType p, ViolationTime* v) const;
  Return DeviceGetNvLinkState(Device d, unsigned int link, int* active) const;
  Return DeviceGetNvLinkErrorCounter(Device d, unsigned int link, NvLinkErrorCounter c,
                                     unsigned long long* value) const;
  Return DeviceGetMigMode(Device d, unsigned int* current, unsigned int* pending) const;
  Return DeviceGetMaxMigDeviceCount(Device d, unsigned int* count) const;
  Return DeviceGetMigDeviceHandleByIndex(Device d, unsigned int index, Device* mig) const;

 private:
  struct Api;  // the resolved entry points
  Return text(Return (*fn)(Device, char*, unsigned int), Device d, std::string& out) const;

  dynlib::Library lib_;
  std::unique_ptr<Api> api_;
  bool initialized_ = false;
  Return initFailure_ = SUCCESS;
  std::string initFailureText_;
};

}  // namespace nvml
