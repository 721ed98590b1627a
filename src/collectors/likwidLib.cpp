/*
 * Opens the LIKWID shared library and fills a table of function pointers from it. Open loads the
 * library, then passes each table entry to resolve with one shared error string. The table is
 * handed out only if that string is still empty at the end, so a caller gets either a complete
 * Library or a null pointer with an error.
 */
#include "collectors/likwidLib.h"

#include <dlfcn.h>

namespace collectors::likwid {

namespace {

template <class F>
bool resolve(void* handle, const char* symbol, F& fn, std::string& err) {
  // The first failure sticks: later lookups return at once, so err names the first missing symbol.
  if (!err.empty()) return false;
  // Clears any older loader message, so that the one read after a failed lookup belongs to this
  // symbol.
  dlerror();
  void* p = dlsym(handle, symbol);
  if (!p) {
    const char* e = dlerror();
    err = e ? e : std::string("undefined symbol: ") + symbol;
    return false;
  }
  fn = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

std::pair<std::shared_ptr<const Library>, orv::Error> Open(const std::string& path) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (!h) {
    const char* e = dlerror();
    return {nullptr, orv::Error(e ? e : "cannot open " + path)};
  }
  auto lib = std::make_shared<Library>();
  std::string err;
// The member name doubles as the symbol name, so a Library field must be spelled exactly like the
// entry point it holds.
#define ORV_LIKWID_RESOLVE(name) resolve(h, #name, lib->name, err)
  ORV_LIKWID_RESOLVE(topology_init);
  ORV_LIKWID_RESOLVE(topology_finalize);
  ORV_LIKWID_RESOLVE(HPMmode);
  ORV_LIKWID_RESOLVE(HPMinit);
  ORV_LIKWID_RESOLVE(HPMaddThread);
  ORV_LIKWID_RESOLVE(cpustr_to_cpulist);
  ORV_LIKWID_RESOLVE(perfmon_init);
  ORV_LIKWID_RESOLVE(perfmon_addEventSet);
  ORV_LIKWID_RESOLVE(perfmon_setupCounters);
  ORV_LIKWID_RESOLVE(perfmon_startCounters);
  ORV_LIKWID_RESOLVE(perfmon_readCounters);
  ORV_LIKWID_RESOLVE(perfmon_stopCounters);
  ORV_LIKWID_RESOLVE(perfmon_getLastResult);
  ORV_LIKWID_RESOLVE(perfmon_getLastTimeOfGroup);
  ORV_LIKWID_RESOLVE(perfmon_finalize);
  ORV_LIKWID_RESOLVE(power_init);
  ORV_LIKWID_RESOLVE(get_powerInfo);
  ORV_LIKWID_RESOLVE(power_finalize);
#undef ORV_LIKWID_RESOLVE
  // The handle is deliberately kept open for the life of the process (see
  // the header); dlopen counts references, so a second Open is cheap.
  if (!err.empty()) return {nullptr, orv::Error(err)};
  return {std::move(lib), {}};
}

}  // namespace collectors::likwid
