#pragma once
// For the LIKWID collector's tests and benchmark: the controls of the fake
// LIKWID library (tests/fakelibs/fakelikwid.c) looked up in the copy the
// collector loads. The node's /sys tree comes from support/sysfsTopology.h.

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
