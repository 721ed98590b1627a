#pragma once
// For the LIKWID collector's tests and benchmark: a /sys topology tree of
// any shape, and the controls of the fake LIKWID library
// (tests/fakelibs/fakelikwid.c) looked up in the copy the collector loads.

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace likwidtest {

inline void Put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << content;
}

// sockets x cores x smt hardware threads under root/sys, numbered as Linux
// does: the siblings of core c of socket s are c + s*cores + k*sockets*cores.
// biosLimit, when not empty, is written to cpu0's cpufreq/bios_limit.
inline void WriteTopology(const std::string& root, int sockets, int cores, int smt, const std::string& biosLimit = "") {
  const int perSmt = sockets * cores;
  for (int k = 0; k < smt; ++k)
    for (int s = 0; s < sockets; ++s)
      for (int c = 0; c < cores; ++c) {
        const int cpu = k * perSmt + s * cores + c;
        std::string siblings;
        for (int j = 0; j < smt; ++j) siblings += (j ? "," : "") + std::to_string(j * perSmt + s * cores + c);
        const std::string dir = root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        Put(dir + "core_id", std::to_string(c) + "\n");
        Put(dir + "physical_package_id", std::to_string(s) + "\n");
        Put(dir + "die_id", std::to_string(s) + "\n");
        Put(dir + "core_cpus_list", siblings + "\n");
        std::filesystem::create_directories(root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/node" +
                                            std::to_string(s));
      }
  if (!biosLimit.empty()) Put(root + "/sys/devices/system/cpu/cpu0/cpufreq/bios_limit", biosLimit);
}

// The fake's controls, in the very copy of the library the collector opens
// (dlopen of the same path returns the same handle).
struct Fake {
  explicit Fake(const std::string& path) {
    h = dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (!h) return;
    reset = reinterpret_cast<void (*)()>(dlsym(h, "fakelikwid_reset"));
    fail = reinterpret_cast<void (*)(const char*, int)>(dlsym(h, "fakelikwid_fail"));
    setSocketFirst = reinterpret_cast<void (*)(int, int)>(dlsym(h, "fakelikwid_set_socket_first"));
    setTime = reinterpret_cast<void (*)(double)>(dlsym(h, "fakelikwid_set_time"));
    setBasefreq = reinterpret_cast<void (*)(double)>(dlsym(h, "fakelikwid_set_basefreq"));
    gate = reinterpret_cast<void (*)(const char*)>(dlsym(h, "fakelikwid_gate"));
    waitGate = reinterpret_cast<int (*)(int)>(dlsym(h, "fakelikwid_wait_gate"));
    release = reinterpret_cast<void (*)()>(dlsym(h, "fakelikwid_release"));
    spawnChild = reinterpret_cast<void (*)(int)>(dlsym(h, "fakelikwid_spawn_child"));
    endChild = reinterpret_cast<void (*)()>(dlsym(h, "fakelikwid_end_child"));
    setLog = reinterpret_cast<void (*)(int)>(dlsym(h, "fakelikwid_set_log"));
    childPid = reinterpret_cast<int (*)()>(dlsym(h, "fakelikwid_child_pid"));
    logFn = reinterpret_cast<int (*)(char*, int)>(dlsym(h, "fakelikwid_log"));
    reset();
  }
  ~Fake() {
    if (h) {
      setLog(1);
      reset();
      dlclose(h);
    }
  }
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  // The call log: one "function(argument) thread-id" line per call.
  std::vector<std::string> Log() const {
    std::string buf(static_cast<size_t>(logFn(nullptr, 0)) + 1, '\0');
    logFn(buf.data(), static_cast<int>(buf.size()));
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < buf.size() && buf[pos]) {
      size_t nl = buf.find('\n', pos);
      if (nl == std::string::npos) break;
      lines.push_back(buf.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }
  // The calls without their thread ids.
  std::vector<std::string> Calls() const {
    std::vector<std::string> v;
    for (const auto& l : Log()) v.push_back(l.substr(0, l.rfind(' ')));
    return v;
  }

  void* h = nullptr;
  void (*reset)() = nullptr;
  void (*fail)(const char*, int) = nullptr;
  void (*setSocketFirst)(int, int) = nullptr;
  void (*setTime)(double) = nullptr;
  void (*setBasefreq)(double) = nullptr;
  void (*gate)(const char*) = nullptr;
  int (*waitGate)(int) = nullptr;
  void (*release)() = nullptr;
  void (*spawnChild)(int) = nullptr;
  void (*endChild)() = nullptr;
  void (*setLog)(int) = nullptr;
  int (*childPid)() = nullptr;
  int (*logFn)(char*, int) = nullptr;
};

}  // namespace likwidtest
