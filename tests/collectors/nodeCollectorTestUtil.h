#pragma once
// Helpers for collector tests: fixture roots, temporary trees, a clock that
// the test moves, captured log lines and the records a Read produced.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collectors/collectorToolkit.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/metricChan.h"

namespace nodetest {

inline std::string Fixture(const std::string& rel) { return std::string(ORV_FIXTURES) + "/" + rel; }

// Points hostfs at a directory for the lifetime of the object.
class RootGuard {
 public:
  explicit RootGuard(const std::string& root) { hostfs::SetRoot(root); }
  ~RootGuard() { hostfs::SetRoot(""); }
  void Switch(const std::string& root) { hostfs::SetRoot(root); }
};

// A fresh directory of the test's own, removed at the end.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = ::testing::TempDir() + "orvtreeXXXXXX";
    char* d = ::mkdtemp(tmpl.data());
    if (!d) throw std::runtime_error("mkdtemp failed");
    dir_ = d;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }
  // Writes a file below the tree, creating its directories.
  std::string Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(dir_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }
  void Remove(const std::string& rel) const { std::filesystem::remove(std::filesystem::path(dir_) / rel); }

 private:
  std::string dir_;
};

// A clock that only moves when the test says so.
struct FakeClock {
  collectors::support::ReadTime now{orv::FromUnix(1700000000), std::chrono::steady_clock::time_point{}};
  void Advance(std::chrono::nanoseconds d) {
    now.wall += d;
    now.mono += d;
  }
  collectors::support::Clock Fn() {
    return [this] { return now; };
  }
};

struct LogCapture {
  orvlogger::Capture c;
  LogCapture() { orvlogger::SetCapture(&c); }
  ~LogCapture() { orvlogger::SetCapture(nullptr); }
  bool ErrorContains(const std::string& s) const {
    for (const auto& l : c.error)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

inline orvmetric::MetricChan Chan() { return orvmetric::MakeMetricChan(100000); }

inline std::vector<orvmetric::OrvMetricPtr> Drain(const orvmetric::MetricChan& ch) {
  std::vector<orvmetric::OrvMetricPtr> r;
  orvmetric::OrvMetricPtr m;
  while (ch->TryRecv(m) == 1) r.push_back(m);
  return r;
}

inline std::string Tag(const orvmetric::OrvMetricPtr& m, const std::string& k) {
  auto [v, ok] = m->GetTag(k);
  return ok ? v : "<none>";
}
inline std::string Meta(const orvmetric::OrvMetricPtr& m, const std::string& k) {
  auto [v, ok] = m->GetMeta(k);
  return ok ? v : "<none>";
}

// The records with the given name whose tag tagKey is tagValue (tagKey empty: all).
inline std::vector<orvmetric::OrvMetricPtr> Select(const std::vector<orvmetric::OrvMetricPtr>& ms,
                                                   const std::string& name, const std::string& tagKey = "",
                                                   const std::string& tagValue = "") {
  std::vector<orvmetric::OrvMetricPtr> r;
  for (const auto& m : ms)
    if (m->Name() == name && (tagKey.empty() || Tag(m, tagKey) == tagValue)) r.push_back(m);
  return r;
}

// The one record's "value" field; fails the test when there is not exactly one.
inline orvmetric::FieldValue One(const std::vector<orvmetric::OrvMetricPtr>& ms, const std::string& name,
                                 const std::string& tagKey = "", const std::string& tagValue = "") {
  auto s = Select(ms, name, tagKey, tagValue);
  EXPECT_EQ(s.size(), 1u) << name << " " << tagKey << "=" << tagValue;
  if (s.size() != 1) return {};
  return s[0]->GetField("value").first;
}

inline orvmetric::FieldValue I64(int64_t v) { return orvmetric::FieldValue(v); }
inline orvmetric::FieldValue U64(uint64_t v) { return orvmetric::FieldValue(v); }
inline orvmetric::FieldValue F64(double v) { return orvmetric::FieldValue(v); }

}  // namespace nodetest
