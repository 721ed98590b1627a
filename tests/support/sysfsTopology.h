#pragma once
// Writes the CPU part of a sysfs tree (root/sys/devices/system/cpu) from a
// short description, for tests and benchmarks that need a node of a given
// shape and a few odd threads rather than a checked-in copy of one.
//
//   testsupport::WriteCpuTopology(dir.path(), {.sockets = 2, .coresPerSocket = 2, .threadsPerCore = 2,
//                                              .curFreqKHz = 2400000, .numaNodesOf = {{7, {}}}});
//
// Threads are numbered as Linux numbers them: thread t of core c of socket s
// is cpu t*sockets*cores + s*cores + c, so the siblings of a core lie
// sockets*cores apart. Core numbers restart in every socket; die_id is the
// socket number; NUMA domain s holds socket s. Header only, so that the
// benchmarks can use it without the test library. Throws when a file cannot
// be written.

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

struct CpuTopology {
  int sockets = 1;
  int coresPerSocket = 1;
  int threadsPerCore = 1;
  // cpufreq/scaling_cur_freq of every thread in kHz; 0 writes no cpufreq files.
  long curFreqKHz = 0;
  // Threads whose scaling_cur_freq differs from curFreqKHz.
  std::map<int, long> curFreqKHzOf;
  // Threads whose nodeN links differ from their socket's one domain; an
  // empty list leaves the thread without a link.
  std::map<int, std::vector<int>> numaNodesOf;
};

// The directory of one thread below root.
inline std::string CpuDir(const std::string& root, int cpu) {
  return root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
}

inline void WriteCpuTopology(const std::string& root, const CpuTopology& t) {
  namespace fs = std::filesystem;
  auto put = [](const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path);
    f << content;
    if (!f.flush()) throw std::runtime_error("cannot write " + path);
  };
  const int cores = t.sockets * t.coresPerSocket;  // the distance between siblings
  for (int k = 0; k < t.threadsPerCore; ++k)
    for (int s = 0; s < t.sockets; ++s)
      for (int c = 0; c < t.coresPerSocket; ++c) {
        const int cpu = k * cores + s * t.coresPerSocket + c;
        const std::string dir = CpuDir(root, cpu);
        std::string siblings;
        for (int j = 0; j < t.threadsPerCore; ++j) {
          if (j) siblings += ',';
          siblings += std::to_string(j * cores + s * t.coresPerSocket + c);
        }
        put(dir + "/topology/core_id", std::to_string(c) + "\n");
        put(dir + "/topology/physical_package_id", std::to_string(s) + "\n");
        put(dir + "/topology/die_id", std::to_string(s) + "\n");
        put(dir + "/topology/core_cpus_list", siblings + "\n");
        if (t.curFreqKHz != 0) {
          auto odd = t.curFreqKHzOf.find(cpu);
          put(dir + "/cpufreq/scaling_cur_freq",
              std::to_string(odd == t.curFreqKHzOf.end() ? t.curFreqKHz : odd->second) + "\n");
        }
        auto nodes = t.numaNodesOf.find(cpu);
        for (int n : nodes == t.numaNodesOf.end() ? std::vector<int>{s} : nodes->second) {
          const std::string node = "node" + std::to_string(n);
          fs::create_directories(root + "/sys/devices/system/node/" + node);
          fs::create_directory_symlink("../../node/" + node, dir + "/" + node);
        }
      }
}

}  // namespace testsupport
