#pragma once
// The LIKWID entry points the hardware-counter collector calls, resolved at
// run time from a shared library given by path or file name. Only what the
// collector uses is declared; layouts follow LIKWID's own C interface (all
// integers are C ints, 0 means success unless said otherwise).
//
// The library is opened with lazy binding and global visibility and is never
// closed: LIKWID keeps process-wide state (topology, access layer) that must
// outlive any one collector, and unloading it under a running access daemon
// client is not safe.
//
// Thread safety: a Library is immutable once opened. Which thread may call
// which entry point is LIKWID's rule, enforced by the collector: every
// counter step runs on its one dedicated thread.

#include <memory>
#include <string>
#include <utility>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"

namespace likwid {

// The head of LIKWID's power information record: its first field is the
// base frequency (MHz). Only this field is read, so only it is declared.
struct PowerInfoHead {
  double baseFrequency;
};

struct Library {
  int (*topology_init)();
  void (*topology_finalize)();
  void (*HPMmode)(int mode);  // 0 direct, 1 access daemon
  int (*HPMinit)();
  int (*HPMaddThread)(int cpu);
  int (*cpustr_to_cpulist)(const char* cpustring, int* cpulist, int length);  // entries written, < 1 on failure
  int (*perfmon_init)(int nrThreads, const int* threadsToCpu);
  int (*perfmon_addEventSet)(const char* eventString);  // group id, negative on failure
  int (*perfmon_setupCounters)(int groupId);
  int (*perfmon_startCounters)();
  int (*perfmon_readCounters)();
  int (*perfmon_stopCounters)();
  double (*perfmon_getLastResult)(int groupId, int eventId, int threadId);
  double (*perfmon_getLastTimeOfGroup)(int groupId);
  void (*perfmon_finalize)();
  int (*power_init)(int cpu);
  const PowerInfoHead* (*get_powerInfo)();  // may be null when power_init found no support
  void (*power_finalize)();
};

// Opens the library and resolves every entry point above. The error is the
// loader's message (a missing entry point too, as the loader words it).
orvcore::Result<std::shared_ptr<const Library>> Open(const std::string& path);

}  // namespace likwid
