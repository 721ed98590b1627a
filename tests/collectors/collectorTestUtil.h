#pragma once
// Helpers for collector tests: a fixture root for hostfs, captured log
// entries, and the records a Read put into its queue.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/metricChan.h"

namespace collectortest {

inline std::string Fixture(const std::string& rel) { return std::string(ORV_FIXTURES) + "/" + rel; }

// Points hostfs at a fixture tree and captures the log for one test.
class Scope {
 public:
  explicit Scope(const std::string& root) {
    hostfs::SetRoot(root);
    orvlogger::SetCapture(&log);
  }
  ~Scope() {
    orvlogger::SetCapture(nullptr);
    hostfs::SetRoot("");
  }
  void Root(const std::string& root) { hostfs::SetRoot(root); }
  size_t ErrorsContaining(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : log.error)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  orvlogger::Capture log;
};

// A monotonic clock that moves only when the test says so.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> t =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::seconds(1000));
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    auto p = t;
    return [p] { return *p; };
  }
  void Advance(std::chrono::nanoseconds d) { *t += d; }
};

inline orvmetric::MetricChan Queue() { return orvmetric::MakeMetricChan(100000); }

inline std::vector<orvmetric::OrvMetricPtr> Drain(const orvmetric::MetricChan& c) {
  std::vector<orvmetric::OrvMetricPtr> v;
  orvmetric::OrvMetricPtr m;
  while (c->TryRecv(m) == 1) v.push_back(m);
  return v;
}

inline std::string Tag(const orvmetric::OrvMetricPtr& m, const std::string& k) {
  const std::string* v = m->FindTag(k);
  return v ? *v : "<none>";
}
inline std::string Meta(const orvmetric::OrvMetricPtr& m, const std::string& k) {
  const std::string* v = m->FindMeta(k);
  return v ? *v : "<none>";
}

// The records of that name whose tag key has value val ("" key: any).
inline std::vector<orvmetric::OrvMetricPtr> Select(const std::vector<orvmetric::OrvMetricPtr>& all,
                                                   const std::string& name, const std::string& key = "",
                                                   const std::string& val = "") {
  std::vector<orvmetric::OrvMetricPtr> r;
  for (const auto& m : all)
    if (m->Name() == name && (key.empty() || Tag(m, key) == val)) r.push_back(m);
  return r;
}

// The float value of the only matching record (fails the test otherwise).
inline double One(const std::vector<orvmetric::OrvMetricPtr>& all, const std::string& name, const std::string& key = "",
                  const std::string& val = "") {
  auto r = Select(all, name, key, val);
  EXPECT_EQ(r.size(), 1u) << name << " " << key << "=" << val;
  if (r.size() != 1) return -1e300;
  double d = 0;
  const orvmetric::FieldValue* f = r[0]->FindField("value");
  EXPECT_TRUE(f && orvmetric::AsFloat64(*f, d)) << name;
  return d;
}

}  // namespace collectortest
