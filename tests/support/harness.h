#pragma once
// The one test harness: a fixture root for hostfs and a log capture as RAII
// objects (restored on every way out of a test, a failed ASSERT included),
// a clock the test moves, a temporary directory, and helpers to look at the
// records a component put into its queue.
//
//   TEST(MyCollector, ReadsFixture) {
//     harness::FixtureRoot root(harness::Fixture("mystat"));
//     harness::LogCapture log;
//     harness::FakeClock clock;
//     MyCollector c;
//     c.SetClock(clock.Fn());
//     ASSERT_FALSE(c.Init(R"({"exclude_metrics": ["x"]})"));
//     auto q = harness::Queue();
//     c.Read(orvcore::Duration{}, q);
//     auto recs = harness::Drain(q);
//     EXPECT_DOUBLE_EQ(harness::One(recs, "my_metric", "type", "node"), 42);
//     EXPECT_EQ(log.CountError("cannot"), 0u);
//   }

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "collectors/collectorToolkit.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvCore/compilerWarnings.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/metricChan.h"
#include "support/testProcess.h"

namespace harness {

// A path below the fixture trees (tests/fixtures/<rel>).
inline std::string Fixture(const std::string& rel) {
  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  return std::string(ORV_FIXTURES) + "/" + rel;
  ORV_GCC12_STRING_FALSE_POSITIVE_END
}

// A fresh directory of the test's own, removed with its content at the end.
using testsupport::TempDir;

// Copies a fixture tree into dir (which the test owns) and returns dir, for
// tests that change the files.
inline std::string CopyFixture(const std::string& rel, const std::string& dir) {
  std::filesystem::copy(Fixture(rel), dir,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  return dir;
}

// Points hostfs at a directory for the lifetime of the object and restores
// the root it found.
class FixtureRoot {
 public:
  explicit FixtureRoot(const std::string& root) : previous_(hostfs::Root()) { hostfs::SetRoot(root); }
  ~FixtureRoot() { hostfs::SetRoot(previous_); }
  FixtureRoot(const FixtureRoot&) = delete;
  FixtureRoot& operator=(const FixtureRoot&) = delete;
  void Switch(const std::string& root) { hostfs::SetRoot(root); }

 private:
  std::string previous_;
};

// Captures the log for the lifetime of the object. Safe while other threads
// keep logging: every look hands the logger a fresh capture under the
// logger's lock, so the entries looked at are no longer written to.
// debug, when given, switches debug entries on or off for the lifetime.
class LogCapture {
 public:
  explicit LogCapture(std::optional<bool> debug = std::nullopt) : debugWas_(orvlogger::DebugEnabled()) {
    if (debug) orvlogger::SetDebug(*debug);
    orvlogger::SetCapture(&caps_[0]);
  }
  ~LogCapture() { Stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture early (the entries so far stay readable); the
  // destructor does it otherwise.
  void Stop() {
    if (stopped_) return;
    Entries();
    orvlogger::SetCapture(nullptr);
    orvlogger::SetDebug(debugWas_);
    stopped_ = true;
  }

  // Every entry so far.
  const orvlogger::Capture& Entries() {
    if (stopped_) return all_;
    int next = 1 - cur_;
    caps_[next] = orvlogger::Capture{};
    orvlogger::SetCapture(&caps_[next]);
    auto& c = caps_[cur_];
    all_.debug.insert(all_.debug.end(), c.debug.begin(), c.debug.end());
    all_.info.insert(all_.info.end(), c.info.begin(), c.info.end());
    all_.error.insert(all_.error.end(), c.error.begin(), c.error.end());
    c = orvlogger::Capture{};
    cur_ = next;
    return all_;
  }
  const std::vector<std::string>& Errors() { return Entries().error; }
  const std::vector<std::string>& Infos() { return Entries().info; }
  const std::vector<std::string>& Debugs() { return Entries().debug; }

  // Entries of one kind that contain the text.
  size_t CountError(const std::string& text) { return count(Entries().error, text); }
  size_t CountDebug(const std::string& text) { return count(Entries().debug, text); }
  size_t CountInfo(const std::string& text) { return count(Entries().info, text); }
  bool ErrorContains(const std::string& text) { return CountError(text) > 0; }
  std::vector<std::string> ErrorsWith(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& e : Entries().error)
      if (e.find(text) != std::string::npos) out.push_back(e);
    return out;
  }
  // Forgets the entries so far.
  void Clear() {
    Entries();
    all_ = orvlogger::Capture{};
  }

 private:
  static size_t count(const std::vector<std::string>& v, const std::string& text) {
    return static_cast<size_t>(
        std::count_if(v.begin(), v.end(), [&](const std::string& e) { return e.find(text) != std::string::npos; }));
  }

  orvlogger::Capture caps_[2];
  int cur_ = 0;
  orvlogger::Capture all_;
  bool debugWas_;
  bool stopped_ = false;
};

// A fixture root and a log capture together, the usual pair of a
// collector test ("" as root: the real file system).
class Scope {
 public:
  explicit Scope(const std::string& root) : root_(root) {}
  void Root(const std::string& root) { root_.Switch(root); }
  LogCapture log;

 private:
  FixtureRoot root_;
};

// The collectors' clock, moved only by the test.
struct FakeClock {
  collectors::support::ReadTime now{orvcore::FromUnix(1700000000), std::chrono::steady_clock::time_point{} +
                                                                    std::chrono::seconds(1000)};
  void Advance(std::chrono::nanoseconds d) {
    now.wall += d;
    now.mono += d;
  }
  // The clock to hand to a collector; it reads this object, which must
  // outlive the collector's readings.
  collectors::support::Clock Fn() {
    return [this] { return now; };
  }
};

// A queue large enough for any test's records.
inline orvmetric::MetricChan Queue() { return orvmetric::MakeMetricChan(100000); }

// Everything in the queue now, without waiting.
inline std::vector<orvmetric::OrvMetricPtr> Drain(const orvmetric::MetricChan& c) {
  std::vector<orvmetric::OrvMetricPtr> v;
  orvmetric::OrvMetricPtr m;
  while (c->TryRecv(m) == 1) v.push_back(m);
  return v;
}

// A tag or meta value, "<none>" when absent.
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

// The "value" field of the only matching record (fails the test when there
// is not exactly one).
inline orvmetric::FieldValue OneField(const std::vector<orvmetric::OrvMetricPtr>& all, const std::string& name,
                                      const std::string& key = "", const std::string& val = "") {
  auto r = Select(all, name, key, val);
  EXPECT_EQ(r.size(), 1u) << name << " " << key << "=" << val;
  if (r.size() != 1) return {};
  return r[0]->GetField("value").first;
}

// The same as a float (-1e300 when missing, so a comparison fails).
inline double One(const std::vector<orvmetric::OrvMetricPtr>& all, const std::string& name,
                  const std::string& key = "", const std::string& val = "") {
  auto r = Select(all, name, key, val);
  EXPECT_EQ(r.size(), 1u) << name << " " << key << "=" << val;
  if (r.size() != 1) return -1e300;
  double d = 0;
  const orvmetric::FieldValue* f = r[0]->FindField("value");
  EXPECT_TRUE(f && orvmetric::AsFloat64(*f, d)) << name;
  return d;
}

inline orvmetric::FieldValue I64(int64_t v) { return orvmetric::FieldValue(v); }
inline orvmetric::FieldValue U64(uint64_t v) { return orvmetric::FieldValue(v); }
inline orvmetric::FieldValue F64(double v) { return orvmetric::FieldValue(v); }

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

}  // namespace harness
