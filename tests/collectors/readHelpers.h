#pragma once
// Helpers for tests of the sensor, process and self collectors, on top of
// the common collector test helpers: fixture trees copied into a private
// directory for tests that change them, and records in a short text form.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collectors/collectorTestUtil.h"
#include "pkg/orvMetric/metricChan.h"

namespace readtest {

using collectortest::Drain;
using collectortest::Fixture;
using collectortest::Queue;
using collectortest::Scope;

// Copies a fixture tree to dir (which the test owns) and returns dir.
inline std::string CopyFixture(const std::string& rel, const std::string& dir) {
  std::filesystem::copy(Fixture(rel), dir,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  return dir;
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
