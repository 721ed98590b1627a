#pragma once
// The processor layout of the node: which hardware threads exist and, for
// each, its core, socket, die, NUMA domain and SMT position. The Linux
// topology files are read once, on the first lookup (through hostfs, so a
// fixture tree can stand in for /sys), and kept in a process-wide read-only
// cache. Values that cannot be read are -1 (Die falls back to Socket).
//
// Thread safety: the first lookup reads the files under a once-guard; every
// later lookup only reads the cache and needs no lock. Lists are returned as
// copies that the caller owns and may change. Reload is for tests only and
// must not run while another thread looks something up.

#include <cstdint>
#include <vector>

namespace orvtopology {

// One hardware thread.
struct HwthreadEntry {
  int64_t CpuID = -1;                 // the N of /sys/devices/system/cpu/cpuN
  int64_t SMT = -1;                   // position of CpuID in CoreCPUsList, -1 if absent
  std::vector<int64_t> CoreCPUsList;  // the hardware threads sharing this core, as the kernel lists them
  int64_t Core = -1;                  // core number as the kernel gives it (per socket on most systems)
  int64_t Socket = -1;                // physical package number
  int64_t Die = -1;                   // die number; the socket number where die_id cannot be read
  int64_t NumaDomain = -1;            // NUMA node number; -1 where it cannot be determined

  bool operator==(const HwthreadEntry&) const = default;
};

// The counts: the lengths of the distinct lists below. NumCores is the number
// of distinct core numbers, not of cores, when core numbers repeat per socket.
struct CpuInformation {
  int64_t NumHWthreads = 0;
  int64_t SMTWidth = 0;
  int64_t NumSockets = 0;
  int64_t NumDies = 0;
  int64_t NumCores = 0;
  int64_t NumNumaDomains = 0;

  bool operator==(const CpuInformation&) const = default;
};

// Hardware thread numbers, ascending, without repeats.
std::vector<int64_t> HwthreadList();
// The same as HwthreadList.
std::vector<int64_t> CpuList();
// Distinct values, ascending. They hold values as read, so -1 from a failed
// read is a member.
std::vector<int64_t> SocketList();
std::vector<int64_t> SMTList();
std::vector<int64_t> CoreList();
std::vector<int64_t> DieList();
std::vector<int64_t> NumaDomainList();
// One entry per hardware thread, in ascending CpuID order.
std::vector<HwthreadEntry> CpuData();
CpuInformation CpuInfo();

// The field of the first entry whose CpuID equals cpuID; -1 if there is none.
int64_t GetHwthreadSocket(int64_t cpuID);
int64_t GetHwthreadNumaDomain(int64_t cpuID);
int64_t GetHwthreadDie(int64_t cpuID);
int64_t GetHwthreadCore(int64_t cpuID);

// Reads the topology files again from the current hostfs root and replaces
// the cache. For tests that switch between fixture trees.
void Reload();

}  // namespace orvtopology
