// A stand-in for NVML, built as libnvidia-ml.so.1: scripted GPUs answer at
// once, so tests and benchmarks can drive the "nvidia" collector on a node
// without NVIDIA hardware.
//
// The script: up to four GPUs (two by default).
//   gpu0  00000000:3B:00.0, every query supported, NVLink 2 active.
//   gpu1  00000000:AF:00.0, different values; fan, ECC mode and counts,
//         remapped rows and encoder/decoder utilisation "not supported",
//         power management disabled; MIG enabled with two partitions
//         (mig1.0 "... MIG 1g.5gb", mig1.1 "... MIG 3g.20gb") out of at most 7.
//   gpu2, gpu3 like gpu0 with their own PCI bus (count 4 only).
// Every call is logged as "<function> <device>" (device "gpu0", "mig1.0",
// an index, or "-"); fakenvml_* functions let a test change the script and
// read the log.
//
// Built three ways: the full fake; FAKE_NVML_OLD, an old library that offers
// only the unversioned entry points and lacks the memory v2, BAR1 and
// remapped-rows calls; FAKE_NVML_NOINIT, a library without nvmlInit.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// These carry the numeric values of NVML's own return codes, since callers see them as plain
// integers.
constexpr int kNotSupported = 3;
constexpr int kNotFound = 6;
constexpr int kInsufficientSize = 7;
constexpr int kUninitialized = 1;
constexpr int kInvalidArgument = 2;

// One scripted device, a GPU or a MIG partition. The handle a caller holds is the address of its
// Dev, so entries must stay where they are in devs.
struct Dev {
  char label[24];
  const char* name;
  const char* uuid;
  const char* serial;
  const char* part;
  unsigned domain, bus, device;
  unsigned long long memTotal, memUsed, bar1Total, bar1Used;
  unsigned util, memUtil, temp, fan;
  int eccCurrent, eccPending, pstate, powerMode;
  unsigned power, powerLimit;
  // Both arrays are indexed directly by the clock type argument, 0 to 3.
  unsigned clocks[4], maxClocks[4];
  unsigned long long eccErrors[2];  // corrected, uncorrected
  unsigned enc, dec;
  unsigned rows[4];  // corrected, uncorrected, pending, failure
  unsigned computeProcs, graphicsProcs;
  // Indexed by policy number. Entries 6 to 9 are filled but can't be read, because
  // nvmlDeviceGetViolationStatus refuses those policies.
  unsigned long long violation[12];
  int linkActive[18];
  unsigned long long linkCounters[5];
  unsigned migMode, maxMig;
  int isMig;
  int migs[2];  // indexes into devs of the MIG devices, -1 none
  // Scripted failures: function name -> return code (up to 16).
  char failFn[16][64];
  // Parallel to failFn: entry k belongs to the name in failFn[k], and only the first nFail entries
  // count.
  int failRc[16];
  int nFail;
};

// Entries 0 to 3 are the GPUs, 4 and 5 the MIG partitions of gpu1.
Dev devs[6];
// Limits only what the count and the lookup by index show; all entries of devs stay filled in
// whatever the value.
unsigned devCount = 2;
bool initialized = false;
std::string callLog;
bool logging = true;
// Name of the one function that throws; an empty string means none does.
char throwIn[64];
// Global failures (nvmlInit, nvmlDeviceGetCount, ...).
char globalFailFn[8][64];
int globalFailRc[8];
int nGlobalFail = 0;

// Fills in the base values shared by all devices. The memset also drops the scripted failures, so
// changes and addFail calls have to come after this.
void setGpu(Dev& d, int i) {
  std::memset(&d, 0, sizeof(d));
  std::snprintf(d.label, sizeof(d.label), "gpu%d", i);
  d.name = "Tesla T4";
  d.uuid = i == 0 ? "GPU-00000000-0000-0000-0000-000000000000" : "GPU-22222222-2222-2222-2222-222222222222";
  d.serial = "1320000000000";
  d.part = "900-2G183-0000-000";
  // gpu0 gets 0x3B and the others 0x10 + i, so gpu2 is on bus 0x12 and gpu3 on 0x13; reset
  // overrides the bus of gpu1.
  d.bus = i == 0 ? 0x3B : 0x10 + static_cast<unsigned>(i);
  d.memTotal = 16ull << 30;
  d.memUsed = 1ull << 30;
  d.bar1Total = 256ull << 20;
  d.bar1Used = 2ull << 20;
  d.util = 40;
  d.memUtil = 20;
  d.temp = 45;
  d.fan = 30;
  d.eccCurrent = 1;
  d.eccPending = 1;
  d.pstate = 0;
  d.powerMode = 1;
  // In milliwatts: 70.5 W drawn against a limit of 70 W.
  d.power = 70500;
  d.powerLimit = 70000;
  const unsigned clocks[4] = {1590, 1590, 5001, 1470}, maxClocks[4] = {1590, 1590, 5001, 1590};
  std::memcpy(d.clocks, clocks, sizeof(clocks));
  std::memcpy(d.maxClocks, maxClocks, sizeof(maxClocks));
  d.eccErrors[0] = 3;
  d.eccErrors[1] = 0;
  d.enc = 5;
  d.dec = 6;
  d.rows[0] = 1;
  d.rows[2] = 1;
  d.computeProcs = 2;
  d.graphicsProcs = 0;
  // Each policy gets its own value, so reading the wrong index shows: policy 0 gives 500000000,
  // policy 1 gives 1000000000.
  for (int p = 0; p < 12; ++p) d.violation[p] = static_cast<unsigned long long>(p + 1) * 500000000ull;
  d.linkActive[2] = 1;
  for (int c = 0; c < 5; ++c) d.linkCounters[c] = 10 + static_cast<unsigned long long>(c);
  // Needed after the memset, as 0 would be a valid index and name gpu0 as a partition.
  d.migs[0] = d.migs[1] = -1;
}

// Scripting the same function again replaces its code instead of using another slot. Once 16
// different names are stored, further ones are ignored.
void addFail(Dev& d, const char* fn, int rc) {
  for (int k = 0; k < d.nFail; ++k)
    if (std::strcmp(d.failFn[k], fn) == 0) {
      d.failRc[k] = rc;
      return;
    }
  if (d.nFail == 16) return;
  std::snprintf(d.failFn[d.nFail], sizeof(d.failFn[0]), "%s", fn);
  d.failRc[d.nFail++] = rc;
}

// Rebuilds the whole script: base values first, then what sets gpu1 apart, then the two
// partitions, and last the state of the library itself. It also empties the call log and turns
// logging back on.
void reset() {
  setGpu(devs[0], 0);
  setGpu(devs[1], 1);
  setGpu(devs[2], 2);
  setGpu(devs[3], 3);
  Dev& g1 = devs[1];
  g1.name = "NVIDIA A100-SXM4-40GB";
  g1.serial = "1561221000000";
  g1.part = "692-2G506-0200-003";
  g1.bus = 0xAF;
  g1.memTotal = 40ull << 30;
  g1.memUsed = 3ull << 30;
  g1.util = 90;
  g1.memUtil = 60;
  g1.temp = 61;
  g1.pstate = 2;
  g1.powerMode = 0;
  g1.powerLimit = 400000;
  g1.linkActive[2] = 0;
  g1.migMode = 1;
  // More than the two partitions that exist, so a caller walking all 7 indexes meets kNotFound for
  // 2 to 6.
  g1.maxMig = 7;
  // Indexes into devs of the partitions set up in the loop below.
  g1.migs[0] = 4;
  g1.migs[1] = 5;
  // Missing features use the same mechanism as failures set by a test, so a later fakenvml_fail on
  // one of these names replaces its code.
  for (const char* fn : {"nvmlDeviceGetFanSpeed", "nvmlDeviceGetEccMode", "nvmlDeviceGetTotalEccErrors",
                         "nvmlDeviceGetRemappedRows", "nvmlDeviceGetEncoderUtilization",
                         "nvmlDeviceGetDecoderUtilization"})
    addFail(g1, fn, kNotSupported);
  for (int j = 0; j < 2; ++j) {
    Dev& m = devs[4 + j];
    // Starts from the base values, not from the changes made to g1 above: a field not set below,
    // such as util, reads 40 here and not 90.
    setGpu(m, 1);
    std::snprintf(m.label, sizeof(m.label), "mig1.%d", j);
    m.name = j == 0 ? "NVIDIA A100-SXM4-40GB MIG 1g.5gb" : "NVIDIA A100-SXM4-40GB MIG 3g.20gb";
    m.uuid = j == 0 ? "MIG-11111111-1111-1111-1111-111111111110" : "MIG-11111111-1111-1111-1111-111111111111";
    m.isMig = 1;
    m.memTotal = (j == 0 ? 5ull : 20ull) << 30;
    // 1 MiB and 2 MiB. Both lie below the 456 MiB reserve, so the v2 memory call reports them
    // wholly as reserved and 0 as used.
    m.memUsed = static_cast<unsigned long long>(j + 1) << 20;
    m.powerMode = 0;
    // Clears link 2, which setGpu switched on.
    for (int l = 0; l < 18; ++l) m.linkActive[l] = 0;
    // A MIG device has no BAR1 memory of its own.
    addFail(m, "nvmlDeviceGetBAR1MemoryInfo", kNotSupported);
    addFail(m, "nvmlDeviceGetTemperature", kNotSupported);
  }
  devCount = 2;
  initialized = false;
  callLog.clear();
  logging = true;
  throwIn[0] = 0;
  nGlobalFail = 0;
}

// Runs reset while the library is being loaded, so the script is complete before a test calls any
// control. It must stay below the variables it resets: within one source file they are constructed
// in order, and callLog has to exist before it is cleared.
struct Init {
  Init() { reset(); }
} initOnce;

// Compares addresses only and never follows the handle, so a null or foreign pointer gives nullptr
// rather than a bad read.
Dev* devOf(void* handle) {
  for (Dev& d : devs)
    if (handle == &d) return &d;
  return nullptr;
}

// Logs the call and answers what the script says for it: 0 to go on.
int enter(const char* fn, Dev* d, const char* label = nullptr) {
  // Logged before anything can fail, so calls that end in an error or an exception also appear in
  // the log.
  if (logging) {
    callLog += fn;
    callLog += ' ';
    callLog += d ? d->label : (label ? label : "-");
    callLog += '\n';
  }
  if (throwIn[0] && std::strcmp(throwIn, fn) == 0) throw std::runtime_error(std::string("fake NVML: ") + fn + " threw");
  // Library-wide failures come before the initialization check and before the device's own, so a
  // scripted code is returned even while the library is uninitialized.
  for (int k = 0; k < nGlobalFail; ++k)
    if (std::strcmp(globalFailFn[k], fn) == 0) return globalFailRc[k];
  // nvmlInit is exempt, as otherwise the library could never leave the uninitialized state.
  if (!initialized && std::strcmp(fn, "nvmlInit") != 0) return kUninitialized;
  // Without a device only the checks above apply; callers that look a device up some other way
  // must consult its failures themselves, as handleImpl does.
  if (d) {
    for (int k = 0; k < d->nFail; ++k)
      if (std::strcmp(d->failFn[k], fn) == 0) return d->failRc[k];
  }
  return 0;
}

// Common body of the string queries; pick chooses the field. The device is looked up first so that
// enter can log its label, and an unknown handle is logged as "-".
int text(const char* fn, void* h, const char* (*pick)(const Dev&), char* buf, unsigned len) {
  Dev* d = devOf(h);
  if (int rc = enter(fn, d)) return rc;
  if (!d) return kInvalidArgument;
  const char* s = pick(*d);
  // len has to cover the terminating zero: "Tesla T4" has 8 characters and needs a buffer of 9. A
  // shorter buffer is left untouched.
  if (std::strlen(s) + 1 > len) return kInsufficientSize;
  std::snprintf(buf, len, "%s", s);
  return 0;
}

#ifndef FAKE_NVML_NOINIT
// A scripted failure returns before the flag is set, so later calls keep answering kUninitialized.
int initImpl() {
  if (int rc = enter("nvmlInit", nullptr)) return rc;
  initialized = true;
  return 0;
}
#endif

// Shared by the plain and the _v2 entry point. Both log and fail under the unversioned name, so a
// test needn't know which one the caller found.
int countImpl(unsigned* n) {
  if (int rc = enter("nvmlDeviceGetCount", nullptr)) return rc;
  *n = devCount;
  return 0;
}

// Logs the index as the label, because no device has been settled on at this point.
int handleImpl(unsigned i, void** h) {
  char label[24];
  std::snprintf(label, sizeof(label), "%u", i);
  if (int rc = enter("nvmlDeviceGetHandleByIndex", nullptr, label)) return rc;
  if (i >= devCount) return kInvalidArgument;
  // enter was given no device and couldn't check this list. The search comes after the range
  // check, which makes devs[i] a valid entry.
  for (int k = 0; k < devs[i].nFail; ++k)
    if (std::strcmp(devs[i].failFn[k], "nvmlDeviceGetHandleByIndex") == 0) return devs[i].failRc[k];
  *h = &devs[i];
  return 0;
}

// Filled directly in the caller's memory, so the order and sizes of the fields have to match the
// structure the caller passes.
struct PciInfo {
  char busIdLegacy[16];
  unsigned domain, bus, device, pciDeviceId, pciSubSystemId;
  char busId[32];
};

int pciImpl(void* h, PciInfo* p) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetPciInfo", d)) return rc;
  p->domain = d->domain;
  p->bus = d->bus;
  p->device = d->device;
  // For gpu1, domain 0, bus 0xAF and device 0 give "00000000:AF:00.0"; the function digit is fixed
  // at 0.
  std::snprintf(p->busId, sizeof(p->busId), "%08X:%02X:%02X.0", d->domain, d->bus, d->device);
  return 0;
}

// Writes total, free and used, in that order. For gpu1 that is 40, 37 and 3 GiB.
int memoryV1Impl(void* h, unsigned long long* m) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetMemoryInfo", d)) return rc;
  m[0] = d->memTotal;
  m[1] = d->memTotal - d->memUsed;
  m[2] = d->memUsed;
  return 0;
}

// Common body of the process queries, where n is the number of processes to report. Callers can
// ask for the number with *count at 0: with n 2 they get kInsufficientSize and *count set to 2.
// With n 0 the call succeeds at once. The entries of infos are not written; only the count is
// reported.
int processes(const char* fn, void* h, unsigned* count, void* infos, unsigned n) {
  Dev* d = devOf(h);
  if (int rc = enter(fn, d)) return rc;
  if (*count < n || (n && !infos)) {
    *count = n;
    return n ? kInsufficientSize : 0;
  }
  *count = n;
  return 0;
}

}  // namespace

extern "C" {

// --- the test's controls ---------------------------------------------------

void fakenvml_reset(void) { reset(); }
// Capped at 4 because the entries of devs after that are MIG partitions, which must not turn up as
// GPUs.
void fakenvml_set_count(unsigned n) { devCount = n > 4 ? 4 : n; }
// device: 0..3 a GPU, 10 + j MIG device j of gpu1, -1 the library itself.
void fakenvml_fail(int device, const char* fn, int rc) {
  // Library-wide failures go to their own list of 8. Unlike in addFail, a repeated name is
  // appended, and enter answers with the first entry found.
  if (device < 0) {
    if (nGlobalFail < 8) {
      std::snprintf(globalFailFn[nGlobalFail], sizeof(globalFailFn[0]), "%s", fn);
      globalFailRc[nGlobalFail++] = rc;
    }
    return;
  }
  // The remainders keep the index inside devs: 10 selects entry 4 (mig1.0), 11 selects entry 5
  // (mig1.1).
  Dev& d = device >= 10 ? devs[4 + (device - 10) % 2] : devs[device % 4];
  addFail(d, fn, rc);
}
// Replaces the previous name; an empty string turns throwing off.
void fakenvml_throw_in(const char* fn) { std::snprintf(throwIn, sizeof(throwIn), "%s", fn); }
void fakenvml_set_link(int device, unsigned link, int active) {
  if (link < 18) devs[device % 4].linkActive[link] = active;
}
void fakenvml_set_power_mode(int device, int mode) { devs[device % 4].powerMode = mode; }
void fakenvml_set_ecc_pending(int device, int state) { devs[device % 4].eccPending = state; }
// Points into callLog, so the text is valid only until the next logged call, clear or reset. Copy
// it to keep it.
const char* fakenvml_calls(void) { return callLog.c_str(); }
void fakenvml_clear_calls(void) { callLog.clear(); }
// Benchmarks switch the log off: it would grow with every Read.
void fakenvml_log_calls(int on) { logging = on != 0; }
int fakenvml_initialized(void) { return initialized ? 1 : 0; }

// --- NVML ----------------------------------------------------------------------

#ifndef FAKE_NVML_NOINIT
int nvmlInit(void) { return initImpl(); }
#ifndef FAKE_NVML_OLD
// Left out of the old library, so a caller has to fall back to the unversioned name there.
int nvmlInit_v2(void) { return initImpl(); }
#endif
#endif

int nvmlShutdown(void) {
  // The flag is cleared whatever enter returns, so the library counts as shut down even after a
  // scripted failure.
  int rc = enter("nvmlShutdown", nullptr);
  initialized = false;
  return rc;
}

// Doesn't pass through enter: it is not logged, can't be made to fail and works before nvmlInit.
const char* nvmlErrorString(int rc) {
  switch (rc) {
    case 0: return "Success";
    case kUninitialized: return "Uninitialized";
    case kInvalidArgument: return "Invalid Argument";
    case kNotSupported: return "Not Supported";
    case kNotFound: return "Not Found";
    // The fake never returns 13 or 15 by itself; their texts serve codes that a test scripts.
    case 13: return "Function Not Found";
    case 15: return "GPU is lost";
    default: return "Unknown Error";
  }
}

int nvmlDeviceGetCount(unsigned* n) { return countImpl(n); }
int nvmlDeviceGetHandleByIndex(unsigned i, void** h) { return handleImpl(i, h); }
int nvmlDeviceGetPciInfo(void* h, PciInfo* p) { return pciImpl(h, p); }
#ifndef FAKE_NVML_OLD
int nvmlDeviceGetCount_v2(unsigned* n) { return countImpl(n); }
int nvmlDeviceGetHandleByIndex_v2(unsigned i, void** h) { return handleImpl(i, h); }
int nvmlDeviceGetPciInfo_v3(void* h, PciInfo* p) { return pciImpl(h, p); }
#endif

int nvmlDeviceGetName(void* h, char* buf, unsigned len) {
  return text("nvmlDeviceGetName", h, [](const Dev& d) { return d.name; }, buf, len);
}
int nvmlDeviceGetUUID(void* h, char* buf, unsigned len) {
  return text("nvmlDeviceGetUUID", h, [](const Dev& d) { return d.uuid; }, buf, len);
}
int nvmlDeviceGetSerial(void* h, char* buf, unsigned len) {
  return text("nvmlDeviceGetSerial", h, [](const Dev& d) { return d.serial; }, buf, len);
}
int nvmlDeviceGetBoardPartNumber(void* h, char* buf, unsigned len) {
  return text("nvmlDeviceGetBoardPartNumber", h, [](const Dev& d) { return d.part; }, buf, len);
}

int nvmlDeviceGetMemoryInfo(void* h, unsigned long long* m) { return memoryV1Impl(h, m); }
#ifndef FAKE_NVML_OLD
// The compiler pads version to 8 bytes, which makes the structure 40 bytes on 64-bit Linux. That
// size is part of the version check below.
struct MemoryV2 {
  unsigned version;
  unsigned long long total, reserved, free, used;
};
int nvmlDeviceGetMemoryInfo_v2(void* h, MemoryV2* m) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetMemoryInfo_v2", d)) return rc;
  // The caller must fill in version before the call: size 40 with 2 in the top byte gives
  // 0x02000028. Anything else is refused before the structure is written.
  if (m->version != (static_cast<unsigned>(sizeof(MemoryV2)) | (2u << 24))) return 25;
  // As a real driver answers: the reserved memory (a fixed 456 MiB here)
  // counts in the first version's "used" but not in this one's.
  const unsigned long long reserved = std::min(d->memUsed, 456ull << 20);
  // For gpu0, with 1024 MiB in use, this gives 456 MiB reserved, 568 MiB used and 15360 MiB free,
  // which add up to the total of 16384 MiB. Taking the smaller value for reserved keeps the
  // unsigned subtraction from wrapping.
  m->total = d->memTotal;
  m->reserved = reserved;
  m->free = d->memTotal - d->memUsed;
  m->used = d->memUsed - reserved;
  return 0;
}
int nvmlDeviceGetBAR1MemoryInfo(void* h, unsigned long long* m) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetBAR1MemoryInfo", d)) return rc;
  // Same order as the memory query: total, free, used. For gpu0 that is 256, 254 and 2 MiB.
  m[0] = d->bar1Total;
  m[1] = d->bar1Total - d->bar1Used;
  m[2] = d->bar1Used;
  return 0;
}
int nvmlDeviceGetRemappedRows(void* h, unsigned* corr, unsigned* unc, unsigned* pending, unsigned* failure) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetRemappedRows", d)) return rc;
  *corr = d->rows[0];
  *unc = d->rows[1];
  *pending = d->rows[2];
  *failure = d->rows[3];
  return 0;
}
#endif

int nvmlDeviceIsMigDeviceHandle(void* h, unsigned* isMig) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceIsMigDeviceHandle", d)) return rc;
  *isMig = static_cast<unsigned>(d->isMig);
  return 0;
}

int nvmlDeviceGetUtilizationRates(void* h, unsigned* u) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetUtilizationRates", d)) return rc;
  u[0] = d->util;
  u[1] = d->memUtil;
  return 0;
}

int nvmlDeviceGetTemperature(void* h, int sensor, unsigned* t) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetTemperature", d)) return rc;
  // Arguments are checked after enter, here and in the queries below, so a scripted failure takes
  // precedence over a bad argument.
  if (sensor != 0) return kInvalidArgument;
  *t = d->temp;
  return 0;
}

int nvmlDeviceGetFanSpeed(void* h, unsigned* s) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetFanSpeed", d)) return rc;
  *s = d->fan;
  return 0;
}

int nvmlDeviceGetEccMode(void* h, int* current, int* pending) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetEccMode", d)) return rc;
  *current = d->eccCurrent;
  *pending = d->eccPending;
  return 0;
}

int nvmlDeviceGetPerformanceState(void* h, int* p) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetPerformanceState", d)) return rc;
  *p = d->pstate;
  return 0;
}

int nvmlDeviceGetPowerManagementMode(void* h, int* mode) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetPowerManagementMode", d)) return rc;
  *mode = d->powerMode;
  return 0;
}

int nvmlDeviceGetPowerUsage(void* h, unsigned* mw) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetPowerUsage", d)) return rc;
  *mw = d->power;
  return 0;
}

int nvmlDeviceGetClockInfo(void* h, int type, unsigned* mhz) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetClockInfo", d)) return rc;
  // Guards the array index; the type comes straight from the caller.
  if (type < 0 || type > 3) return kInvalidArgument;
  *mhz = d->clocks[type];
  return 0;
}

int nvmlDeviceGetMaxClockInfo(void* h, int type, unsigned* mhz) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetMaxClockInfo", d)) return rc;
  if (type < 0 || type > 3) return kInvalidArgument;
  *mhz = d->maxClocks[type];
  return 0;
}

int nvmlDeviceGetTotalEccErrors(void* h, int errorType, int counterType, unsigned long long* n) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetTotalEccErrors", d)) return rc;
  // errorType picks the corrected (0) or uncorrected (1) count, and only counter type 1 is
  // answered. gpu0 reports 3 and 0.
  if (errorType < 0 || errorType > 1 || counterType != 1) return kInvalidArgument;
  *n = d->eccErrors[errorType];
  return 0;
}

int nvmlDeviceGetPowerManagementLimit(void* h, unsigned* mw) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetPowerManagementLimit", d)) return rc;
  *mw = d->powerLimit;
  return 0;
}

int nvmlDeviceGetEncoderUtilization(void* h, unsigned* u, unsigned* period) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetEncoderUtilization", d)) return rc;
  *u = d->enc;
  *period = 167000;
  return 0;
}

int nvmlDeviceGetDecoderUtilization(void* h, unsigned* u, unsigned* period) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetDecoderUtilization", d)) return rc;
  *u = d->dec;
  *period = 167000;
  return 0;
}

int nvmlDeviceGetComputeRunningProcesses(void* h, unsigned* count, void* infos) {
  Dev* d = devOf(h);
  // The count is worked out before processes looks at the handle, hence the test for null here. An
  // unknown handle is treated as having no processes.
  return processes("nvmlDeviceGetComputeRunningProcesses", h, count, infos, d ? d->computeProcs : 0);
}
int nvmlDeviceGetGraphicsRunningProcesses(void* h, unsigned* count, void* infos) {
  Dev* d = devOf(h);
  return processes("nvmlDeviceGetGraphicsRunningProcesses", h, count, infos, d ? d->graphicsProcs : 0);
}
#ifndef FAKE_NVML_OLD
// Logs and fails under its own _v3 name, unlike the versioned count, handle and PCI calls, so a
// test has to script the two variants separately.
int nvmlDeviceGetComputeRunningProcesses_v3(void* h, unsigned* count, void* infos) {
  Dev* d = devOf(h);
  return processes("nvmlDeviceGetComputeRunningProcesses_v3", h, count, infos, d ? d->computeProcs : 0);
}
int nvmlDeviceGetGraphicsRunningProcesses_v3(void* h, unsigned* count, void* infos) {
  Dev* d = devOf(h);
  return processes("nvmlDeviceGetGraphicsRunningProcesses_v3", h, count, infos, d ? d->graphicsProcs : 0);
}
#endif

int nvmlDeviceGetViolationStatus(void* h, int policy, unsigned long long* v) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetViolationStatus", d)) return rc;
  // Accepts policies 0 to 5, 10 and 11, the ranges NVML defines, and refuses the gap between them.
  if (policy < 0 || policy > 11 || (policy > 5 && policy < 10)) return kInvalidArgument;
  // The first value is the same for every policy; the second depends on it. Policy 10 gives 11 *
  // 500000000 = 5500000000, which no longer fits 32 bits.
  v[0] = 1234;
  v[1] = d->violation[policy];
  return 0;
}

int nvmlDeviceGetNvLinkState(void* h, unsigned link, int* active) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetNvLinkState", d)) return rc;
  if (link >= 18) return kInvalidArgument;
  *active = d->linkActive[link];
  return 0;
}

int nvmlDeviceGetNvLinkErrorCounter(void* h, unsigned link, int counter, unsigned long long* v) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetNvLinkErrorCounter", d)) return rc;
  // Every link and counter pair has its own value: counter 3 of link 2 reads 13 + 200 = 213.
  if (link >= 18 || counter < 0 || counter > 4) return kInvalidArgument;
  *v = d->linkCounters[counter] + 100ull * link;
  return 0;
}

int nvmlDeviceGetMigMode(void* h, unsigned* current, unsigned* pending) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetMigMode", d)) return rc;
  *current = d->migMode;
  *pending = d->migMode;
  return 0;
}

int nvmlDeviceGetMaxMigDeviceCount(void* h, unsigned* n) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetMaxMigDeviceCount", d)) return rc;
  *n = d->maxMig;
  return 0;
}

int nvmlDeviceGetMigDeviceHandleByIndex(void* h, unsigned j, void** mig) {
  Dev* d = devOf(h);
  if (int rc = enter("nvmlDeviceGetMigDeviceHandleByIndex", d)) return rc;
  // The two codes differ on purpose for the caller: on gpu1, index 2 is a free place (kNotFound),
  // while index 7 is out of range (kInvalidArgument). On a GPU with maxMig 0 every index is out of
  // range.
  if (j >= d->maxMig) return kInvalidArgument;
  if (j >= 2 || d->migs[j] < 0) return kNotFound;
  *mig = &devs[d->migs[j]];
  return 0;
}

}  // extern "C"
