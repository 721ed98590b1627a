/*
 * Resolves NVML's entry points into one table and answers device queries through it. Init opens
 * the library, fills the table and then starts NVML; before that, after a failed Init and after
 * Shutdown there is no table, and device queries return ERROR_FUNCTION_NOT_FOUND. Most queries are
 * plain forwards through NVML_CALL, while the text, memory and process-count queries hide buffers,
 * structure versions and layouts from the caller. ErrorString works in every state, because Init
 * saves the text of a failed start before it unloads the library.
 */
#include "nvml/nvmlBinding.h"

#include <cstring>

namespace nvml {

using TextFn = Return (*)(Device, char*, unsigned int);
using UintFn = Return (*)(Device, unsigned int*);
using IntFn = Return (*)(Device, int*);
using ClockFn = Return (*)(Device, int, unsigned int*);
using ProcFn = Return (*)(Device, unsigned int*, void*);
using UtilSampleFn = Return (*)(Device, unsigned int*, unsigned int*);

// A null pointer marks an entry point the installed library lacks, so each use has to test it
// first. Symbol lookup carries no type information, so these signatures must be kept in step with
// NVML's C interface by hand.
struct Library::Api {
  Return (*init)() = nullptr;
  Return (*shutdown)() = nullptr;
  const char* (*errorString)(Return) = nullptr;
  Return (*getCount)(unsigned int*) = nullptr;
  Return (*getHandleByIndex)(unsigned int, Device*) = nullptr;
  Return (*getPciInfo)(Device, PciInfo*) = nullptr;
  TextFn boardPartNumber = nullptr, serial = nullptr, uuid = nullptr, name = nullptr;
  Return (*memoryInfoV2)(Device, Memory_v2*) = nullptr;
  Return (*memoryInfo)(Device, Memory*) = nullptr;
  Return (*bar1MemoryInfo)(Device, BAR1Memory*) = nullptr;
  UintFn isMigDeviceHandle = nullptr, fanSpeed = nullptr, powerUsage = nullptr, powerLimit = nullptr,
         maxMigDeviceCount = nullptr;
  Return (*utilizationRates)(Device, Utilization*) = nullptr;
  // The temperature call has the same shape as the clock calls, an int selector and an unsigned
  // result, and so shares their type.
  ClockFn temperature = nullptr, clockInfo = nullptr, maxClockInfo = nullptr;
  Return (*eccMode)(Device, int*, int*) = nullptr;
  IntFn performanceState = nullptr, powerManagementMode = nullptr;
  Return (*totalEccErrors)(Device, int, int, unsigned long long*) = nullptr;
  UtilSampleFn encoderUtilization = nullptr, decoderUtilization = nullptr;
  Return (*remappedRows)(Device, unsigned int*, unsigned int*, unsigned int*, unsigned int*) = nullptr;
  // The process array is typed void* because processCount passes null for it and no process
  // structure is declared here.
  ProcFn computeProcesses = nullptr, graphicsProcesses = nullptr;
  Return (*violationStatus)(Device, int, ViolationTime*) = nullptr;
  Return (*nvLinkState)(Device, unsigned int, int*) = nullptr;
  Return (*nvLinkErrorCounter)(Device, unsigned int, int, unsigned long long*) = nullptr;
  Return (*migMode)(Device, unsigned int*, unsigned int*) = nullptr;
  Return (*migDeviceHandleByIndex)(Device, unsigned int, Device*) = nullptr;
};

namespace {

// NVIDIA's texts, for when the library offers no nvmlErrorString or was
// never loaded.
const char* fallbackText(Return r) {
  // Codes without a case of their own, ERROR_UNKNOWN among them, get the default text, so the
  // result is never null.
  switch (r) {
    case SUCCESS: return "Success";
    case ERROR_UNINITIALIZED: return "Uninitialized";
    case ERROR_INVALID_ARGUMENT: return "Invalid Argument";
    case ERROR_NOT_SUPPORTED: return "Not Supported";
    case ERROR_INSUFFICIENT_SIZE: return "Insufficient Size";
    case ERROR_LIBRARY_NOT_FOUND: return "NVML Shared Library Not Found";
    case ERROR_FUNCTION_NOT_FOUND: return "Function Not Found";
    case ERROR_ARGUMENT_VERSION_MISMATCH: return "Argument Version Mismatch";
    default: return "Unknown Error";
  }
}

}  // namespace

// Constructor and destructor are defined here, after Api is complete, because unique_ptr<Api>
// cannot delete an incomplete type.
Library::Library() = default;
Library::~Library() { Shutdown(); }

// A second call after success does nothing and returns SUCCESS. A failed start drops the table and
// closes the library, so a later call goes through the whole sequence again.
Return Library::Init() {
  if (initialized_) return SUCCESS;
  // This path records no failure text, so after a first attempt that ends here ErrorString answers
  // from fallbackText.
  if (lib_.Open(kLibraryName)) return ERROR_LIBRARY_NOT_FOUND;
  // A symbol that is not found leaves its pointer null and does not stop Init; the matching query
  // reports it later.
  auto a = std::make_unique<Api>();
  const dynlib::Library& l = lib_;
  // Versioned names first: the unversioned ones are kept by NVIDIA for old
  // programs and may behave as the first release of the call did.
  a->init = l.Function<decltype(a->init)>({"nvmlInit_v2", "nvmlInit"});
  a->shutdown = l.Function<decltype(a->shutdown)>({"nvmlShutdown"});
  a->errorString = l.Function<decltype(a->errorString)>({"nvmlErrorString"});
  a->getCount = l.Function<decltype(a->getCount)>({"nvmlDeviceGetCount_v2", "nvmlDeviceGetCount"});
  a->getHandleByIndex =
      l.Function<decltype(a->getHandleByIndex)>({"nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetHandleByIndex"});
  a->getPciInfo = l.Function<decltype(a->getPciInfo)>(
      {"nvmlDeviceGetPciInfo_v3", "nvmlDeviceGetPciInfo_v2", "nvmlDeviceGetPciInfo"});
  a->boardPartNumber = l.Function<TextFn>({"nvmlDeviceGetBoardPartNumber"});
  a->serial = l.Function<TextFn>({"nvmlDeviceGetSerial"});
  a->uuid = l.Function<TextFn>({"nvmlDeviceGetUUID"});
  a->name = l.Function<TextFn>({"nvmlDeviceGetName"});
  // The two memory calls fill different structures, so they are kept as separate pointers and not
  // as two names for one. DeviceGetMemoryInfo chooses between them.
  a->memoryInfoV2 = l.Function<decltype(a->memoryInfoV2)>({"nvmlDeviceGetMemoryInfo_v2"});
  a->memoryInfo = l.Function<decltype(a->memoryInfo)>({"nvmlDeviceGetMemoryInfo"});
  a->bar1MemoryInfo = l.Function<decltype(a->bar1MemoryInfo)>({"nvmlDeviceGetBAR1MemoryInfo"});
  a->isMigDeviceHandle = l.Function<UintFn>({"nvmlDeviceIsMigDeviceHandle"});
  a->fanSpeed = l.Function<UintFn>({"nvmlDeviceGetFanSpeed"});
  a->powerUsage = l.Function<UintFn>({"nvmlDeviceGetPowerUsage"});
  a->powerLimit = l.Function<UintFn>({"nvmlDeviceGetPowerManagementLimit"});
  a->maxMigDeviceCount = l.Function<UintFn>({"nvmlDeviceGetMaxMigDeviceCount"});
  a->utilizationRates = l.Function<decltype(a->utilizationRates)>({"nvmlDeviceGetUtilizationRates"});
  a->temperature = l.Function<ClockFn>({"nvmlDeviceGetTemperature"});
  a->clockInfo = l.Function<ClockFn>({"nvmlDeviceGetClockInfo"});
  a->maxClockInfo = l.Function<ClockFn>({"nvmlDeviceGetMaxClockInfo"});
  a->eccMode = l.Function<decltype(a->eccMode)>({"nvmlDeviceGetEccMode"});
  a->performanceState = l.Function<IntFn>({"nvmlDeviceGetPerformanceState"});
  a->powerManagementMode = l.Function<IntFn>({"nvmlDeviceGetPowerManagementMode"});
  a->totalEccErrors = l.Function<decltype(a->totalEccErrors)>({"nvmlDeviceGetTotalEccErrors"});
  a->encoderUtilization = l.Function<UtilSampleFn>({"nvmlDeviceGetEncoderUtilization"});
  a->decoderUtilization = l.Function<UtilSampleFn>({"nvmlDeviceGetDecoderUtilization"});
  a->remappedRows = l.Function<decltype(a->remappedRows)>({"nvmlDeviceGetRemappedRows"});
  // Versions with different process structures can share this pointer because only the count is
  // ever requested.
  a->computeProcesses = l.Function<ProcFn>({"nvmlDeviceGetComputeRunningProcesses_v3",
                                            "nvmlDeviceGetComputeRunningProcesses_v2",
                                            "nvmlDeviceGetComputeRunningProcesses"});
  a->graphicsProcesses = l.Function<ProcFn>({"nvmlDeviceGetGraphicsRunningProcesses_v3",
                                             "nvmlDeviceGetGraphicsRunningProcesses_v2",
                                             "nvmlDeviceGetGraphicsRunningProcesses"});
  a->violationStatus = l.Function<decltype(a->violationStatus)>({"nvmlDeviceGetViolationStatus"});
  a->nvLinkState = l.Function<decltype(a->nvLinkState)>({"nvmlDeviceGetNvLinkState"});
  a->nvLinkErrorCounter = l.Function<decltype(a->nvLinkErrorCounter)>({"nvmlDeviceGetNvLinkErrorCounter"});
  a->migMode = l.Function<decltype(a->migMode)>({"nvmlDeviceGetMigMode"});
  a->migDeviceHandleByIndex =
      l.Function<decltype(a->migDeviceHandleByIndex)>({"nvmlDeviceGetMigDeviceHandleByIndex"});
  // The table has to be in place before NVML is started, since ErrorString reads api_ if the start
  // fails.
  api_ = std::move(a);

  // A library without any init symbol is treated like a failed start and is unloaded again below.
  Return r = api_->init ? api_->init() : ERROR_FUNCTION_NOT_FOUND;
  if (r != SUCCESS) {
    // The library's text for the failure outlives the library.
    initFailure_ = r;
    // Must come before api_ is reset: the text is still asked of the loaded library here, and the
    // string keeps a copy of it.
    initFailureText_ = ErrorString(r);
    // The table goes before the library is closed, because its pointers lead into code that may be
    // unmapped by the close.
    api_.reset();
    (void)lib_.Close();  // an unload failure leaves nothing to do
    return r;
  }
  // Set only after NVML has started, so Shutdown never calls nvmlShutdown for a start that failed.
  initialized_ = true;
  return SUCCESS;
}

// The table and the library are let go whatever NVML answers, and its answer is returned. A
// repeated call, or one without a successful Init, returns SUCCESS.
Return Library::Shutdown() {
  Return r = SUCCESS;
  // initialized_ implies that api_ is set, which is why api_ is not tested here.
  if (initialized_ && api_->shutdown) r = api_->shutdown();
  initialized_ = false;
  api_.reset();
  (void)lib_.Close();  // an unload failure leaves nothing to do
  return r;
}

// The loaded library is asked first, then the text saved by Init, then fallbackText. If Init
// failed in NVML with code 999, ErrorString(999) gives the saved text, while ErrorString(3) gives
// "Not Supported".
std::string Library::ErrorString(Return r) const {
  if (api_ && api_->errorString) {
    // A null answer from the library falls through to the texts below, as a std::string cannot be
    // built from null.
    if (const char* s = api_->errorString(r)) return s;
  }
  if (!api_ && r == initFailure_ && !initFailureText_.empty()) return initFailureText_;
  return fallbackText(r);
}

// Calls fn when the library offers it; FUNCTION_NOT_FOUND otherwise.
#define NVML_CALL(fn, ...) \
  ((api_ && api_->fn) ? api_->fn(__VA_ARGS__) : ERROR_FUNCTION_NOT_FOUND)

// When the entry point is missing, NVML_CALL does not evaluate its arguments, so the caller's
// output variables keep their old values.
Return Library::DeviceGetCount(unsigned int* count) const { return NVML_CALL(getCount, count); }
Return Library::DeviceGetHandleByIndex(unsigned int index, Device* device) const {
  return NVML_CALL(getHandleByIndex, index, device);
}
Return Library::DeviceGetPciInfo(Device d, PciInfo* info) const {
  // Older versions of the call may fill less than this layout; clearing it first makes the fields
  // they leave out read as zero.
  std::memset(info, 0, sizeof(*info));
  return NVML_CALL(getPciInfo, d, info);
}

// Callers pass null both when there is no table and when the entry point is missing, so both cases
// end in the same code. out changes only on SUCCESS.
Return Library::text(TextFn fn, Device d, std::string& out) const {
  if (!fn) return ERROR_FUNCTION_NOT_FOUND;
  // 96 bytes hold NVML's largest name, UUID, serial and part-number texts.
  char buf[96] = {};
  Return r = fn(d, buf, sizeof(buf));
  // strnlen stops at the end of the buffer, so a text that filled all 96 bytes without a
  // terminator would give 96 characters and no read beyond them.
  if (r == SUCCESS) out.assign(buf, ::strnlen(buf, sizeof(buf)));
  return r;
}
Return Library::DeviceGetBoardPartNumber(Device d, std::string& out) const {
  return text(api_ ? api_->boardPartNumber : nullptr, d, out);
}
Return Library::DeviceGetSerial(Device d, std::string& out) const {
  return text(api_ ? api_->serial : nullptr, d, out);
}
Return Library::DeviceGetUUID(Device d, std::string& out) const { return text(api_ ? api_->uuid : nullptr, d, out); }
Return Library::DeviceGetName(Device d, std::string& out) const { return text(api_ ? api_->name : nullptr, d, out); }

// Combines two versions of the call. Where only the second exists and reports total 1000, reserved
// 90 and used 10, the caller gets total 1000, used 100 and reserved 90.
Return Library::DeviceGetMemoryInfo(Device d, MemoryInfo* info, bool wantReserved) const {
  *info = MemoryInfo{};
  // The second version's "used" leaves out what the driver reserves (on an
  // idle data-centre GPU some 900 MB against a few), so "used" always has
  // the first version's meaning and the second is asked only for the
  // reserved amount.
  Memory_v2 m2{};
  // This starting value is also the final answer when the library offers neither version.
  Return r2 = ERROR_FUNCTION_NOT_FOUND;
  // The second version is called only if the caller wants the reserved amount or there is no first
  // version to give the totals.
  if (api_ && api_->memoryInfoV2 && (wantReserved || !api_->memoryInfo)) {
    // NVML reads this field to learn which layout it was handed, so it must be set before the
    // call. With 8-byte alignment the structure is 40 bytes, which makes the value 40 + 2 * 2^24 =
    // 33554472.
    m2.version = Memory_v2_version;
    r2 = api_->memoryInfoV2(d, &m2);
  }
  // A failure here is not reported when the first version exists: hasReserved stays false and
  // total and used are still filled below.
  if (r2 == SUCCESS) {
    info->reserved = m2.reserved;
    info->hasReserved = true;
  }
  // Without the first version the second decides the outcome, and reserved is added back to used
  // to keep its meaning the same.
  if (!api_ || !api_->memoryInfo) {
    if (r2 != SUCCESS) return r2;
    info->total = m2.total;
    info->used = m2.used + m2.reserved;
    return SUCCESS;
  }
  Memory m{};
  Return r = api_->memoryInfo(d, &m);
  // The reserved amount may already be stored, so the whole result is cleared to avoid a
  // half-filled one beside an error code.
  if (r != SUCCESS) {
    *info = MemoryInfo{};
    return r;
  }
  info->total = m.total;
  info->used = m.used;
  return SUCCESS;
}
Return Library::DeviceGetBAR1MemoryInfo(Device d, BAR1Memory* info) const {
  return NVML_CALL(bar1MemoryInfo, d, info);
}
Return Library::DeviceIsMigDeviceHandle(Device d, unsigned int* isMig) const {
  return NVML_CALL(isMigDeviceHandle, d, isMig);
}
Return Library::DeviceGetUtilizationRates(Device d, Utilization* u) const { return NVML_CALL(utilizationRates, d, u); }
Return Library::DeviceGetTemperature(Device d, int sensor, unsigned int* temp) const {
  return NVML_CALL(temperature, d, sensor, temp);
}
Return Library::DeviceGetFanSpeed(Device d, unsigned int* speed) const { return NVML_CALL(fanSpeed, d, speed); }
Return Library::DeviceGetEccMode(Device d, int* current, int* pending) const {
  return NVML_CALL(eccMode, d, current, pending);
}
Return Library::DeviceGetPerformanceState(Device d, int* state) const { return NVML_CALL(performanceState, d, state); }
Return Library::DeviceGetPowerManagementMode(Device d, int* mode) const {
  return NVML_CALL(powerManagementMode, d, mode);
}
Return Library::DeviceGetPowerUsage(Device d, unsigned int* milliwatts) const {
  return NVML_CALL(powerUsage, d, milliwatts);
}
// ClockType converts implicitly to the int the entry point takes; the other enum parameters in
// this class do the same.
Return Library::DeviceGetClockInfo(Device d, ClockType type, unsigned int* mhz) const {
  return NVML_CALL(clockInfo, d, type, mhz);
}
Return Library::DeviceGetMaxClockInfo(Device d, ClockType type, unsigned int* mhz) const {
  return NVML_CALL(maxClockInfo, d, type, mhz);
}
Return Library::DeviceGetTotalEccErrors(Device d, MemoryErrorType e, EccCounterType c,
                                        unsigned long long* count) const {
  return NVML_CALL(totalEccErrors, d, e, c, count);
}
Return Library::DeviceGetPowerManagementLimit(Device d, unsigned int* milliwatts) const {
  return NVML_CALL(powerLimit, d, milliwatts);
}
Return Library::DeviceGetEncoderUtilization(Device d, unsigned int* percent) const {
  // NVML also reports the sampling period and needs somewhere to write it; the value is dropped,
  // here and in the decoder query.
  unsigned int periodUs = 0;
  return NVML_CALL(encoderUtilization, d, percent, &periodUs);
}
Return Library::DeviceGetDecoderUtilization(Device d, unsigned int* percent) const {
  unsigned int periodUs = 0;
  return NVML_CALL(decoderUtilization, d, percent, &periodUs);
}
Return Library::DeviceGetRemappedRows(Device d, RemappedRows* rows) const {
  // The order of the four outputs is fixed by the entry point. They all have the same type, so a
  // swapped pair would compile and mix up the figures.
  return NVML_CALL(remappedRows, d, &rows->corrected, &rows->uncorrected, &rows->pending, &rows->failure);
}

namespace {

// Only the length of the process list is used: asking with room for none
// gives the count (INSUFFICIENT_SIZE when there are processes) and keeps the
// daemon independent of the process structure, which differs per version.
Return processCount(ProcFn fn, Device d, unsigned int* count) {
  // count is left untouched on this path, unlike on a failure of the call itself, which comes
  // after it was set to 0.
  if (!fn) return ERROR_FUNCTION_NOT_FOUND;
  *count = 0;
  // On entry count is the room in the array, here 0, which is why a null array can be passed.
  Return r = fn(d, count, nullptr);
  // With three processes NVML sets count to 3 and returns ERROR_INSUFFICIENT_SIZE, which becomes
  // SUCCESS; with none it returns SUCCESS and count stays 0. Other codes pass through.
  return r == ERROR_INSUFFICIENT_SIZE ? SUCCESS : r;
}

}  // namespace

Return Library::DeviceGetComputeRunningProcessCount(Device d, unsigned int* count) const {
  return processCount(api_ ? api_->computeProcesses : nullptr, d, count);
}
Return Library::DeviceGetGraphicsRunningProcessCount(Device d, unsigned int* count) const {
  return processCount(api_ ? api_->graphicsProcesses : nullptr, d, count);
}
Return Library::DeviceGetViolationStatus(Device d, PerfPolicyType p, ViolationTime* v) const {
  return NVML_CALL(violationStatus, d, p, v);
}
Return Library::DeviceGetNvLinkState(Device d, unsigned int link, int* active) const {
  return NVML_CALL(nvLinkState, d, link, active);
}
Return Library::DeviceGetNvLinkErrorCounter(Device d, unsigned int link, NvLinkErrorCounter c,
                                            unsigned long long* value) const {
  return NVML_CALL(nvLinkErrorCounter, d, link, c, value);
}
Return Library::DeviceGetMigMode(Device d, unsigned int* current, unsigned int* pending) const {
  return NVML_CALL(migMode, d, current, pending);
}
Return Library::DeviceGetMaxMigDeviceCount(Device d, unsigned int* count) const {
  return NVML_CALL(maxMigDeviceCount, d, count);
}
// The handle has the same type as a GPU's and can be passed to the other queries;
// DeviceIsMigDeviceHandle tells the two apart. DeviceGetMaxMigDeviceCount gives an upper bound for
// index, not the number in use, so a call within it can still fail for an empty slot.
Return Library::DeviceGetMigDeviceHandleByIndex(Device d, unsigned int index, Device* mig) const {
  return NVML_CALL(migDeviceHandleByIndex, d, index, mig);
}

#undef NVML_CALL

}  // namespace nvml
