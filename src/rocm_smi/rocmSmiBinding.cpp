/*
 * Opens ROCm SMI at run time, keeps its entry points in a process-wide table of function pointers
 * and wraps them in functions that return a status. Init must come first: it fills the table and
 * calls rsmi_init; before it, and after a successful Shutdown, a call that reaches the table
 * answers 9. DeviceGetHandleByIndex walks the library's nested iterators, function to variant to
 * sub-variant, and keeps the result in the handle. The PCI, serial number and metrics queries
 * consult that stored map before they call the library. The table and the loaded name are shared
 * without a lock.
 */
#include "rocm_smi/rocmSmiBinding.h"

#include <fmt/format.h>

#include <cstring>

#include "pkg/dynLib/dynLib.h"

namespace rocm_smi {

namespace {

// What the binding reports for an entry point the installed library lacks:
// ROCm SMI's own "not implemented on this system".
constexpr Status STATUS_NOT_YET_IMPLEMENTED = 9;

// rsmi_func_id_iter_handle_t and rsmi_func_id_value_t.
struct FuncIterHandle;
using FuncIter = FuncIterHandle*;
// Which member holds the value depends on the level of the walk: supportedFunctions reads name,
// variantsOf and collectIds read id.
union FuncIdValue {
  uint64_t id;
  const char* name;
};

// The limits of the supported-function walk.
constexpr int kMaxFunctions = 300;
constexpr size_t kMaxFunctionName = 199;
constexpr int kMaxVariants = 30;
constexpr int kMaxSubVariants = 100;

// Newer releases of ROCm SMI fill a longer table than the 96 bytes the
// collector reads; the library gets room for that and the record its prefix.
constexpr size_t kMetricsRoom = 4096;

// The pointers lead into lib and are valid only while it is open, so they are reset together with
// it by assigning a fresh Api.
struct Api {
  dynlib::Library lib;
  Status (*init)(uint64_t) = nullptr;
  Status (*shutDown)() = nullptr;
  Status (*numMonitorDevices)(uint32_t*) = nullptr;
  Status (*devIdGet)(uint32_t, uint16_t*) = nullptr;
  Status (*pciIdGet)(uint32_t, uint64_t*) = nullptr;
  Status (*serialNumberGet)(uint32_t, char*, uint32_t) = nullptr;
  Status (*gpuMetricsInfoGet)(uint32_t, void*) = nullptr;
  Status (*statusString)(Status, const char**) = nullptr;
  Status (*funcIterOpen)(uint32_t, FuncIter*) = nullptr;
  Status (*variantIterOpen)(FuncIter, FuncIter*) = nullptr;
  Status (*funcIterNext)(FuncIter) = nullptr;
  Status (*funcIterClose)(FuncIter*) = nullptr;
  Status (*funcIterValueGet)(FuncIter, FuncIdValue*) = nullptr;
};

// The name the last Init opened; kept when rsmi_init then fails, so that the
// caller can say which library refused.
std::string& loadedName() {
  static std::string n;
  return n;
}

// ROCm SMI is process-wide: so is the binding's hold on it.
Api& api() {
  static Api a;
  return a;
}

template <class F>
void resolve(const dynlib::Library& lib, F& fn, const char* name) {
  // The cast takes its type from the Api member, and nothing checks it against the library: a
  // member's signature must match the C declaration exactly.
  fn = reinterpret_cast<F>(lib.Symbol(name));
}

// When the pointer is null the arguments are not evaluated and output variables keep their initial
// values, so callers must test the status before using them.
#define RSMI_CALL(fn, ...) (api().fn ? api().fn(__VA_ARGS__) : STATUS_NOT_YET_IMPLEMENTED)

// Closes an iterator on every way out.
struct IterGuard {
  FuncIter it = nullptr;
  ~IterGuard() {
    if (it) RSMI_CALL(funcIterClose, &it);
  }
};

// The ids of the iterator's items; NO_DATA from the walk ends it normally.
Status collectIds(FuncIter it, int limit, std::vector<uint64_t>& out) {
  // An opened iterator already stands on its first item, hence the value is read before the
  // advance. Reaching limit also ends with success, with the ids gathered so far.
  for (int n = 0; n < limit; ++n) {
    FuncIdValue v{};
    if (Status s = RSMI_CALL(funcIterValueGet, it, &v); s != STATUS_SUCCESS) return s;
    out.push_back(v.id);
    Status s = RSMI_CALL(funcIterNext, it);
    if (s == STATUS_NO_DATA) break;
    if (s != STATUS_SUCCESS) return s;
  }
  return STATUS_SUCCESS;
}

Status variantsOf(FuncIter fn, std::map<uint64_t, std::vector<uint64_t>>& out) {
  IterGuard var;
  Status s = RSMI_CALL(variantIterOpen, fn, &var.it);
  if (s == STATUS_NO_DATA) return STATUS_SUCCESS;  // a function without variants
  if (s != STATUS_SUCCESS) return s;
  for (int n = 0; n < kMaxVariants; ++n) {
    FuncIdValue v{};
    if ((s = RSMI_CALL(funcIterValueGet, var.it, &v)) != STATUS_SUCCESS) return s;
    // Creates the entry even if no sub-variants follow, so a variant without any is kept with an
    // empty list.
    std::vector<uint64_t>& subs = out[v.id];
    IterGuard sub;
    s = RSMI_CALL(variantIterOpen, var.it, &sub.it);
    if (s == STATUS_SUCCESS) {
      if ((s = collectIds(sub.it, kMaxSubVariants, subs)) != STATUS_SUCCESS) return s;
    } else if (s != STATUS_NO_DATA) {
      return s;
    }
    s = RSMI_CALL(funcIterNext, var.it);
    if (s == STATUS_NO_DATA) break;
    if (s != STATUS_SUCCESS) return s;
  }
  return STATUS_SUCCESS;
}

Status supportedFunctions(uint32_t index, SupportedFunctions& out) {
  IterGuard fn;
  Status s = RSMI_CALL(funcIterOpen, index, &fn.it);
  if (s == STATUS_NO_DATA) return STATUS_SUCCESS;  // a device that supports nothing
  if (s != STATUS_SUCCESS) return s;
  for (int n = 0; n < kMaxFunctions; ++n) {
    FuncIdValue v{};
    if ((s = RSMI_CALL(funcIterValueGet, fn.it, &v)) != STATUS_SUCCESS) return s;
    // Copies at most 199 bytes, so a longer name is cut there; the map key owns its text and does
    // not depend on the iterator's memory.
    std::string name = v.name ? std::string(v.name, ::strnlen(v.name, kMaxFunctionName)) : std::string();
    // out[name] adds the function before its variants are read. One without variants thus stays in
    // the map with an empty value, and supports, which looks at the key alone, still finds it.
    if ((s = variantsOf(fn.it, out[name])) != STATUS_SUCCESS) return s;
    s = RSMI_CALL(funcIterNext, fn.it);
    if (s == STATUS_NO_DATA) break;
    if (s != STATUS_SUCCESS) return s;
  }
  return STATUS_SUCCESS;
}

bool supports(const DeviceHandle& d, std::string_view fn) { return d.supported.find(fn) != d.supported.end(); }

}  // namespace

orvcore::Error Init() {
  Api& a = api();
  // Comes before the name is cleared, so a repeated Init leaves the running library and its
  // recorded name untouched.
  if (a.lib.IsOpen()) return orvcore::Error("ROCm SMI library already initialized");
  std::string firstError;
  loadedName().clear();
  for (const char* n : kLibraryNames) {
    orvcore::Error err = a.lib.Open(n);
    if (!err) {
      loadedName() = n;
      break;
    }
    // kLibraryName is tried first, so the error kept is the one that belongs to the name in the
    // message below.
    if (firstError.empty()) firstError = err.message();
  }
  if (!a.lib.IsOpen()) {
    std::string others;
    for (const char* n : kLibraryNames)
      if (n != kLibraryName) others += fmt::format("{}{}", others.empty() ? "" : ", ", n);
    return orvcore::Error(fmt::format("error opening {}: {} (also tried {})", kLibraryName, firstError, others));
  }
  resolve(a.lib, a.init, "rsmi_init");
  resolve(a.lib, a.shutDown, "rsmi_shut_down");
  resolve(a.lib, a.numMonitorDevices, "rsmi_num_monitor_devices");
  resolve(a.lib, a.devIdGet, "rsmi_dev_id_get");
  resolve(a.lib, a.pciIdGet, "rsmi_dev_pci_id_get");
  resolve(a.lib, a.serialNumberGet, "rsmi_dev_serial_number_get");
  resolve(a.lib, a.gpuMetricsInfoGet, "rsmi_dev_gpu_metrics_info_get");
  resolve(a.lib, a.statusString, "rsmi_status_string");
  resolve(a.lib, a.funcIterOpen, "rsmi_dev_supported_func_iterator_open");
  resolve(a.lib, a.variantIterOpen, "rsmi_dev_supported_variant_iterator_open");
  resolve(a.lib, a.funcIterNext, "rsmi_func_iter_next");
  resolve(a.lib, a.funcIterClose, "rsmi_dev_supported_func_iterator_close");
  resolve(a.lib, a.funcIterValueGet, "rsmi_func_iter_value_get");
  // A library without rsmi_init gives 9 here and is unloaded like one whose init failed.
  Status s = RSMI_CALL(init, 0);
  if (s != STATUS_SUCCESS) {
    // Must precede the reset: the text comes through a pointer in the table and is copied while
    // the library is still loaded.
    std::string text = StatusStringNoError(s);
    a = Api{};  // unloads the library
    return orvcore::Error(fmt::format("rsmi_init: status {}{}{}", s, text.empty() ? "" : ": ", text));
  }
  return {};
}

Status Shutdown() {
  Api& a = api();
  if (!a.lib.IsOpen()) return STATUS_SUCCESS;
  Status s = RSMI_CALL(shutDown);
  // The table stays filled after a failure, so Shutdown can be called again, while Init keeps
  // refusing.
  if (s != STATUS_SUCCESS) return s;
  a = Api{};
  return STATUS_SUCCESS;
}

Status rsmi_num_monitor_devices(uint32_t* count) { return RSMI_CALL(numMonitorDevices, count); }

// On failure out is already reset and may hold a partial function map; use it only after
// STATUS_SUCCESS. The id call cannot be checked against the map, which is filled after it.
Status DeviceGetHandleByIndex(uint32_t index, DeviceHandle* out) {
  *out = DeviceHandle{};
  out->index = index;
  Status s = RSMI_CALL(devIdGet, index, &out->handle);
  if (s != STATUS_SUCCESS) return s;
  return supportedFunctions(index, out->supported);
}

Status DeviceGetPciInfo(const DeviceHandle& d, PciInfo* out) {
  *out = PciInfo{};
  if (!supports(d, "rsmi_dev_pci_id_get")) return STATUS_NOT_SUPPORTED;
  uint64_t id = 0;
  Status s = RSMI_CALL(pciIdGet, d.index, &id);
  if (s != STATUS_SUCCESS) return s;
  // For example, id 0x10000C30A gives domain 1, bus 0xC3, and from the low byte 0x0A device 1 and
  // function 2.
  out->domain = static_cast<uint32_t>(id >> 32);
  out->bus = static_cast<uint32_t>((id >> 8) & 0xFF);
  out->device = static_cast<uint32_t>((id >> 3) & 0x1F);
  out->function = static_cast<uint32_t>(id & 0x7);
  return STATUS_SUCCESS;
}

Status DeviceGetSerialNumber(const DeviceHandle& d, std::string& out) {
  if (!supports(d, "rsmi_dev_serial_number_get")) return STATUS_NOT_SUPPORTED;
  char buf[900] = {};
  Status s = RSMI_CALL(serialNumberGet, d.index, buf, static_cast<uint32_t>(sizeof(buf)));
  if (s != STATUS_SUCCESS) return s;
  out.clear();
  // Skips zero bytes rather than stopping at the first, so the buffer needs no terminator.
  for (char c : buf)
    if (c != 0) out += c;
  return STATUS_SUCCESS;
}

Status DeviceGetMetrics(const DeviceHandle& d, RSMI_gpu_metrics* out) {
  if (!supports(d, "rsmi_dev_gpu_metrics_info_get")) return STATUS_NOT_SUPPORTED;
  alignas(8) unsigned char room[kMetricsRoom] = {};
  Status s = RSMI_CALL(gpuMetricsInfoGet, d.index, room);
  if (s != STATUS_SUCCESS) return s;
  // The revision bytes are copied unchecked; MetricsLayoutKnown tells from them whether the other
  // fields can be read through this record.
  std::memcpy(out, room, sizeof(*out));
  return STATUS_SUCCESS;
}

const std::string& LoadedLibrary() { return loadedName(); }

std::string StatusStringNoError(Status s) {
  const char* text = nullptr;
  // Without a loaded library the call answers 9, which gives an empty string, as a failed lookup
  // or a null text does.
  if (RSMI_CALL(statusString, s, &text) != STATUS_SUCCESS || !text) return {};
  return text;
}

#undef RSMI_CALL

}  // namespace rocm_smi
