/*
 * Builds a table of the node's hardware threads from the kernel's CPU directory and answers
 * lookups from it. The first lookup goes through cache(), which runs build(): getHWThreads finds
 * the thread numbers from the directory names, then fileToInt, fileToList and getNumaDomain fill
 * one entry per thread. The per-thread values also go into separate lists that are reduced to
 * distinct values at the end. Failures are logged and turn into -1 or an empty list, so one
 * unreadable file does not stop the rest of the table from being built.
 */
#include "pkg/orvTopology/orvTopology.h"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace orvtopology {

namespace {

constexpr std::string_view kCpuDir = "/sys/devices/system/cpu";

// After build(), CpuData runs parallel to HwthreadList: CpuData[i].CpuID equals HwthreadList[i].
// The other lists are sorted sets of values, so their indexes say nothing about a thread.
struct Cache {
  std::vector<int64_t> HwthreadList;
  std::vector<int64_t> SMTList;
  std::vector<int64_t> CoreList;
  std::vector<int64_t> SocketList;
  std::vector<int64_t> DieList;
  std::vector<int64_t> NumaDomainList;
  std::vector<HwthreadEntry> CpuData;
};

// Names of the entries of a node directory that match a shell-style pattern;
// false when the directory cannot be listed.
bool listMatching(std::string_view nodeDir, const char* pattern, std::vector<std::string>& names) {
  // Cleared before the directory is opened, so a caller that ignores the result sees an empty list
  // on failure, not old names.
  names.clear();
  std::string dir = hostfs::Path(nodeDir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    if (::fnmatch(pattern, e->d_name, 0) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir gives no particular order. This one is by bytes, so "cpu10" comes before "cpu2";
  // callers that need numeric order sort the parsed numbers.
  std::sort(names.begin(), names.end());
  return true;
}

// The digits that follow prefix at the start of name; empty when none do.
std::string_view digitsAfter(std::string_view name, std::string_view prefix) {
  // substr cuts the count to the length of name, so a name shorter than the prefix compares
  // unequal. The result is a view into name, which must outlive it: "cpu12" gives "12", "cpufreq"
  // gives nothing.
  if (name.substr(0, prefix.size()) != prefix) return {};
  name.remove_prefix(prefix.size());
  size_t n = 0;
  while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
  return name.substr(0, n);
}

int64_t fileToInt(const std::string& nodePath, std::string& buf) {
  // Built before the read, so that nothing but the read itself comes between its failure and the
  // use of errno.
  std::string path = hostfs::Path(nodePath);
  if (!hostfs::ReadNode(nodePath, buf)) {
    orvcore::Error err = orvcore::OsError("open", path, errno);
    orvlogger::ComponentError("orvTopology", "fileToInt", "Reading", path, ":", err.message());
    orvlogger::PlainStderr(err.message());
    return -1;
  }
  std::string_view s = orvcore::TrimSpace(buf);
  int64_t v = 0;
  if (orvcore::Error err = orvcore::ParseInt64(s, 10, v)) {
    orvlogger::ComponentError("orvTopology", "fileToInt", "Parsing", path, ":", s, err.message());
    return -1;
  }
  return v;
}

// Expands a kernel CPU list: "0-2,8" splits at the comma into "0-2", which adds 0, 1 and 2, and
// "8", which adds 8. The order of the file is kept, since build() derives the SMT position from
// it. One number that does not parse discards the whole list, including values already collected.
std::vector<int64_t> fileToList(const std::string& nodePath, std::string& buf) {
  std::vector<int64_t> out;
  std::string path = hostfs::Path(nodePath);
  if (!hostfs::ReadNode(nodePath, buf)) {
    orvcore::Error err = orvcore::OsError("open", path, errno);
    orvlogger::ComponentError("orvTopology", "fileToList", "Reading", path, ":", err.message());
    orvlogger::PlainStderr(err.message());
    return out;
  }
  std::string_view s = orvcore::TrimSpace(buf);
  auto parse = [&](std::string_view piece, int64_t& v) {
    if (orvcore::Error err = orvcore::ParseInt64(piece, 10, v)) {
      orvlogger::ComponentError("OrvTopology", "fileToList", "Parsing", piece, ":", err.message());
      return false;
    }
    return true;
  };
  size_t pos = 0;
  while (true) {
    size_t comma = s.find(',', pos);
    std::string_view part = s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      int64_t v = 0;
      if (!parse(part, v)) return {};
      out.push_back(v);
    } else if (part.find('-', dash + 1) == std::string_view::npos) {
      int64_t a = 0, b = 0;
      if (!parse(part.substr(0, dash), a) || !parse(part.substr(dash + 1), b)) return {};
      // Both ends belong to the range; one whose start exceeds its end adds nothing.
      for (int64_t i = a; i <= b; ++i) out.push_back(i);
    }
    // A part with more than one "-" is no number and no range: skipped.
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::vector<int64_t> getHWThreads() {
  std::vector<std::string> names;
  std::vector<int64_t> ids;
  // The digit in the pattern keeps out neighbours such as "cpufreq" and "cpuidle".
  listMatching(kCpuDir, "cpu[0-9]*", names);
  for (const std::string& name : names) {
    std::string_view digits = digitsAfter(name, "cpu");
    if (digits.empty()) {
      orvlogger::ComponentError("OrvTopology", "init:getHWThreads: Failed to extract hardware thread ID from ",
                                hostfs::Path(kCpuDir) + "/" + name);
      return {};
    }
    int64_t id = 0;
    if (orvcore::ParseInt64(digits, 10, id)) {
      orvlogger::ComponentError("OrvTopology", "init:getHWThreads: Failed to convert to int hardware thread ID ",
                                digits);
      return {};
    }
    ids.push_back(id);
  }
  // Numeric order here is what gives CpuData its ascending CpuID order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

int64_t getNumaDomain(const std::string& baseDir) {
  std::vector<std::string> names;
  listMatching(baseDir, "node*", names);
  // The domain is taken from the name of the single nodeN entry in the thread's own directory.
  // With none, or with several, there is no clear answer and the result is -1.
  if (names.size() != 1) {
    orvlogger::ComponentError("OrvTopology", "init:getNumaDomain", "Number of NUMA domains != 1: ", names.size());
    return -1;
  }
  std::string path = hostfs::Path(baseDir) + "/" + names[0];
  std::string_view digits = digitsAfter(names[0], "node");
  if (digits.empty()) {
    orvlogger::ComponentError("OrvTopology", "init:getNumaDomain", "Failed to extract NUMA node ID from: ", path);
    return -1;
  }
  int64_t id = 0;
  if (orvcore::ParseInt64(digits, 10, id)) {
    orvlogger::ComponentError("OrvTopology", "init:getNumaDomain", "Failed to parse NUMA node ID from: ", digits);
    return -1;
  }
  return id;
}

void sortUnique(std::vector<int64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::shared_ptr<const Cache> build() {
  auto c = std::make_shared<Cache>();
  c->HwthreadList = getHWThreads();
  // Scratch space shared by all reads; the helpers return numbers, so nothing refers to it when
  // the next read overwrites it.
  std::string buf;
  for (int64_t n : c->HwthreadList) {
    std::string base(kCpuDir);
    base += "/cpu";
    base += std::to_string(n);
    std::string topo = base + "/topology/";
    HwthreadEntry e;
    e.CpuID = n;
    e.Core = fileToInt(topo + "core_id", buf);
    e.Socket = fileToInt(topo + "physical_package_id", buf);
    e.Die = fileToInt(topo + "die_id", buf);
    if (e.Die < 0) e.Die = e.Socket;
    e.CoreCPUsList = fileToList(topo + "core_cpus_list", buf);
    auto it = std::find(e.CoreCPUsList.begin(), e.CoreCPUsList.end(), n);
    // With a core list of "0,8", thread 0 gets position 0 and thread 8 gets position 1. An empty
    // list, as after a failed read, gives -1.
    e.SMT = it == e.CoreCPUsList.end() ? -1 : static_cast<int64_t>(it - e.CoreCPUsList.begin());
    e.NumaDomain = getNumaDomain(base);
    c->SMTList.push_back(e.SMT);
    c->CoreList.push_back(e.Core);
    c->SocketList.push_back(e.Socket);
    c->DieList.push_back(e.Die);
    c->NumaDomainList.push_back(e.NumaDomain);
    c->CpuData.push_back(std::move(e));
  }
  sortUnique(c->SMTList);
  sortUnique(c->CoreList);
  sortUnique(c->SocketList);
  sortUnique(c->DieList);
  sortUnique(c->NumaDomainList);
  return c;
}

// Written once under the once-guard (and by Reload in tests), read afterwards.
std::shared_ptr<const Cache> gCache;
std::once_flag gOnce;

// If build() throws, the once flag stays unset and the next lookup tries again. The reference
// stays good until Reload replaces gCache, the only owner of the table.
const Cache& cache() {
  std::call_once(gOnce, [] {
    if (!gCache) gCache = build();
  });
  return *gCache;
}

const HwthreadEntry* find(int64_t cpuID) {
  for (const HwthreadEntry& e : cache().CpuData)
    if (e.CpuID == cpuID) return &e;
  return nullptr;
}

}  // namespace

std::vector<int64_t> HwthreadList() { return cache().HwthreadList; }
std::vector<int64_t> CpuList() { return cache().HwthreadList; }
std::vector<int64_t> SocketList() { return cache().SocketList; }
std::vector<int64_t> SMTList() { return cache().SMTList; }
std::vector<int64_t> CoreList() { return cache().CoreList; }
std::vector<int64_t> DieList() { return cache().DieList; }
std::vector<int64_t> NumaDomainList() { return cache().NumaDomainList; }
std::vector<HwthreadEntry> CpuData() { return cache().CpuData; }

// A -1 in a list counts like any other value: sockets {-1, 0} give NumSockets 2. SMTWidth counts
// distinct positions, so cores with two threads each give 2.
CpuInformation CpuInfo() {
  const Cache& c = cache();
  CpuInformation i;
  i.NumHWthreads = static_cast<int64_t>(c.HwthreadList.size());
  i.SMTWidth = static_cast<int64_t>(c.SMTList.size());
  i.NumSockets = static_cast<int64_t>(c.SocketList.size());
  i.NumDies = static_cast<int64_t>(c.DieList.size());
  i.NumCores = static_cast<int64_t>(c.CoreList.size());
  i.NumNumaDomains = static_cast<int64_t>(c.NumaDomainList.size());
  return i;
}

// As in the three lookups below, -1 means either an unknown thread or a value that could not be
// read.
int64_t GetHwthreadSocket(int64_t cpuID) {
  const HwthreadEntry* e = find(cpuID);
  return e ? e->Socket : -1;
}
int64_t GetHwthreadNumaDomain(int64_t cpuID) {
  const HwthreadEntry* e = find(cpuID);
  return e ? e->NumaDomain : -1;
}
int64_t GetHwthreadDie(int64_t cpuID) {
  const HwthreadEntry* e = find(cpuID);
  return e ? e->Die : -1;
}
int64_t GetHwthreadCore(int64_t cpuID) {
  const HwthreadEntry* e = find(cpuID);
  return e ? e->Core : -1;
}

void Reload() {
  // Spends the once flag, so that later lookups go straight to the table stored below.
  std::call_once(gOnce, [] {});
  gCache = build();
}

}  // namespace orvtopology
