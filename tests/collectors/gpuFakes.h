#pragma once
// The fake vendor libraries of tests/fakelibs for in-process tests. A test
// opens the fake by its path first; the collector's own open by file name
// ("libnvidia-ml.so.1") then finds that library already loaded under its
// soname, as the loader does for any library found earlier on the search
// path. (The daemon tests put the fakes on LD_LIBRARY_PATH instead.) The
// fake is unloaded again when the test and the collector have closed it, so
// the next test starts from its default script.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/orvMetric/orvMetric.h"

namespace gputest {

inline std::string FakeLibDir() {
  std::string d(ORV_TEST_BIN_DIR);
  d.append("/fakelibs");
  return d;
}

class FakeLib {
 public:
  // rel: the fake's path below the fakes directory ("libnvidia-ml.so.1",
  // "old/libnvidia-ml.so.1").
  explicit FakeLib(const std::string& rel) {
    std::string path = FakeLibDir();
    path.append("/").append(rel);
    h_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* e = h_ ? nullptr : ::dlerror();
    EXPECT_NE(h_, nullptr) << (e ? e : "");
  }
  ~FakeLib() {
    if (h_) ::dlclose(h_);
  }
  FakeLib(const FakeLib&) = delete;
  FakeLib& operator=(const FakeLib&) = delete;

  // A control function of the fake ("fakenvml_fail").
  template <class F>
  F fn(const char* name) const {
    void* p = h_ ? ::dlsym(h_, name) : nullptr;
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }

 private:
  void* h_ = nullptr;
};

// Whether a library of that file name is loaded in this process or found on
// the search path (the "no library" cases need neither).
inline bool Loadable(const std::string& name) {
  void* h = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) h = ::dlopen(name.c_str(), RTLD_LAZY);
  if (h) ::dlclose(h);
  return h != nullptr;
}

// The lines of a call log that contain every one of the parts.
inline size_t CallsWith(const std::string& log, const std::vector<std::string>& parts) {
  size_t n = 0, start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all && !line.empty()) ++n;
    start = end + 1;
  }
  return n;
}

// "name value kind unit" of a record: kind f (float), i (signed), u
// (unsigned), s (text); unit "-" when the record has none.
inline std::string Brief(const orvmetric::OrvMetricPtr& m) {
  std::string s = m->Name() + " ";
  const orvmetric::FieldValue* f = m->FindField("value");
  if (!f) return s + "<no value>";
  orvmetric::AppendValue(s, *f);
  switch (orvmetric::KindOf(*f)) {
    case orvmetric::ValueKind::Float64: s += " f"; break;
    case orvmetric::ValueKind::Int64: s += " i"; break;
    case orvmetric::ValueKind::Uint64: s += " u"; break;
    case orvmetric::ValueKind::String: s += " s"; break;
    default: s += " ?"; break;
  }
  const std::string* unit = m->FindMeta("unit");
  return s + " " + (unit ? *unit : "-");
}

}  // namespace gputest
