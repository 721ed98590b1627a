/*
 * Loads LIKWID at run time and fills one table of function pointers from it. The caller gets
 * either a table with every entry point resolved or a null pointer with the first error, so single
 * pointers need no check before use.
 */
#include "likwid/likwidBinding.h"

#include "pkg/dynLib/dynLib.h"

namespace likwid {

orvcore::Result<std::shared_ptr<const Library>> Open(const std::string& path) {
  dynlib::Library so;
  if (orvcore::Error err = so.Open(path)) return {nullptr, err};
  // Never closed (see the header), not even when an entry point is missing.
  so.KeepLoaded();
  auto lib = std::make_shared<Library>();
  orvcore::Error err;
  // Once err is set the remaining binds are skipped, so the error returned belongs to the first
  // symbol that failed.
  auto bind = [&so, &err](const char* symbol, auto& fn) {
    if (!err) err = so.Bind(symbol, fn);
  };
// The field name serves as the symbol name too, so a field of Library must be spelt exactly like
// the exported function.
#define ORV_LIKWID_RESOLVE(name) bind(#name, lib->name)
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
  // The loader counts references, so a second Open is cheap.
  if (err) return {nullptr, err};
  return {std::move(lib), {}};
}

}  // namespace likwid
