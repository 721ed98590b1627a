#pragma once
// Helpers for tests of the sensor, process and self collectors: a hostfs
// root and log capture for one test, fixture trees copied into a private
// directory for tests that change them, and the records a Read produced.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/metricChan.h"

namespace readtest {

inline std::string Fixture(const std::string& rel) { return std::string(ORV_FIXTURES) + "/" + rel; }

// Copies a fixture tree to dir (which the test owns) and returns dir.
inline std::string CopyFixture(const std::string& rel, const std::string& dir) {
  std::filesystem::copy(Fixture(rel), dir,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  return dir;
}

// Sets the hostfs root and captures the log for the scope of one test.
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
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  orvlogger::Capture log;
};

inline orvmetric::MetricChan Queue() { return orvmetric::MakeMetricChan(10000); }

inline std::vector<orvmetric::OrvMetricPtr> Drain(const orvmetric::MetricChan& c) {
  std::vector<orvmetric::OrvMetricPtr> v;
  orvmetric::OrvMetricPtr m;
  while (c->TryRecv(m) == 1) v.push_back(m);
  return v;
}

// "name value" of a record with one "value" field, in its default text form,
// so tables of expected records read naturally.
inline std::string Brief(const orvmetric::OrvMetricPtr& m) {
  std::string s = m->Name() + " ";
  const orvmetric::FieldValue* f = m->FindField("value");
  if (!f) return s + "<no value>";
  orvmetric::AppendValue(s, *f);
  return s;
}

inline std::vector<std::string> Briefs(const std::vector<orvmetric::OrvMetricPtr>& ms) {
  std::vector<std::string> v;
  for (const auto& m : ms) v.push_back(Brief(m));
  return v;
}

}  // namespace readtest
