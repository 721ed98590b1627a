// A fixed two-socket layout for the fuzz build, which leaves out the sysfs
// reader (and the logger it uses): the fuzz target exercises the expression
// code, not the topology files.

#include "pkg/orvTopology/orvTopology.h"

namespace orvtopology {

namespace {

const std::vector<HwthreadEntry>& data() {
  static const std::vector<HwthreadEntry> d = {
      {0, 0, {0, 2}, 0, 0, 0, 0},
      {1, 0, {1, 3}, 1, 1, 1, 1},
      {2, 1, {0, 2}, 0, 0, 0, 0},
      {3, 1, {1, 3}, 1, 1, 1, -1},
  };
  return d;
}

int64_t field(int64_t cpu, int64_t HwthreadEntry::*f) {
  for (const auto& e : data())
    if (e.CpuID == cpu) return e.*f;
  return -1;
}

}  // namespace

std::vector<int64_t> HwthreadList() { return {0, 1, 2, 3}; }
std::vector<int64_t> CpuList() { return HwthreadList(); }
std::vector<int64_t> SocketList() { return {0, 1}; }
std::vector<int64_t> SMTList() { return {0, 1}; }
std::vector<int64_t> CoreList() { return {0, 1}; }
std::vector<int64_t> DieList() { return {0, 1}; }
std::vector<int64_t> NumaDomainList() { return {-1, 0, 1}; }
std::vector<HwthreadEntry> CpuData() { return data(); }
CpuInformation CpuInfo() { return {4, 2, 2, 2, 2, 3}; }
int64_t GetHwthreadSocket(int64_t cpuID) { return field(cpuID, &HwthreadEntry::Socket); }
int64_t GetHwthreadNumaDomain(int64_t cpuID) { return field(cpuID, &HwthreadEntry::NumaDomain); }
int64_t GetHwthreadDie(int64_t cpuID) { return field(cpuID, &HwthreadEntry::Die); }
int64_t GetHwthreadCore(int64_t cpuID) { return field(cpuID, &HwthreadEntry::Core); }
void Reload() {}

}  // namespace orvtopology
