/*
 * Fills the status store in the ways a daemon does, by registering component entries, installing a
 * source of queue figures, counting drops and blocking admission, and then reads it back through
 * Health, StatusMetrics and StatusJson. These states are global to the process, so a test here
 * starts with a Reset object that clears them on entry and on exit. The queue figures are pulled
 * through a callback, while the entries are written through the pointer that RegisterStatus
 * returns. The three outputs are held against each other where they show the same facts.
 */
#include "pkg/orvCore/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/orvCore/admission.h"
#include "pkg/orvCore/dropCount.h"

namespace {

// Clears on construction as well as on destruction: the first removes what an earlier test left,
// the second also runs when a fatal ASSERT returns early from the test.
struct Reset {
  Reset() { clear(); }
  ~Reset() { clear(); }
  static void clear() {
    orvcore::ResetStatusForTest();
    orvcore::ResetDroppedCounts();
    orvcore::ResetAdmissionForTest();
  }
};

orvcore::QueueFigures queue(const std::string& sink) {
  orvcore::QueueFigures q;
  q.sink = sink;
  q.bufferMaxBytes = 1000;
  return q;
}

}  // namespace

// Each cause of ill health gives one line naming the component; what is
// within the allowed time does not.
TEST(Status, HealthNamesEachCause) {
  // An empty list of reasons also means that the page must say healthy, so the flag needs no field
  // of its own.
  struct Case {
    std::string what;
    std::function<void()> setUp;
    std::vector<std::string> reasons;
  } cases[] = {
      {"all well", [] { orvcore::RegisterStatus(orvcore::StatusKind::kCollector, "LoadavgCollector"); }, {}},
      {"failing within the allowed time",
       [] {
         auto q = queue("InfluxSink(a)");
         q.failing = true;
         // 59 seconds gives no reason and 61 seconds in the next case gives one, which brackets
         // the allowed time from both sides.
         q.failingSeconds = 59;
         // The source holds q by value because it is called after this set-up function has
         // returned.
         orvcore::SetStatusQueueSource([q] { return std::vector<orvcore::QueueFigures>{q}; });
       },
       {}},
      {"failing too long",
       [] {
         auto q = queue("InfluxSink(a)");
         q.failing = true;
         q.failingSeconds = 61;
         q.lastError = "Flush(): connection refused";
         orvcore::SetStatusQueueSource([q] { return std::vector<orvcore::QueueFigures>{q}; });
       },
       {"sink InfluxSink(a): failing for 61s: Flush(): connection refused"}},
      {"stalled",
       [] {
         auto q = queue("HttpSink(h)");
         // The queue is not marked as failing here: waiting records with no delivery for 90
         // seconds are a cause of their own.
         q.stalledSeconds = 90;
         q.recordsWaiting = 12;
         orvcore::SetStatusQueueSource([q] { return std::vector<orvcore::QueueFigures>{q}; });
       },
       {"sink HttpSink(h): nothing delivered for 90s, 12 records waiting"}},
      {"stuck read", [] { orvcore::RegisterStatus(orvcore::StatusKind::kCollector, "NfsCollector")->SetStuck(true); },
       {"collector NfsCollector: read stuck, running for 0s"}},
      {"left out",
       [] {
         auto e = orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, "in");
         // The reason line is put together from the kind, the name, this state text and the last
         // error.
         e->SetState("left out");
         e->Error("port: must be a number");
       },
       {"receiver in: left out: port: must be a number"}},
      {"admission closed", [] { orvcore::SetAdmissionBlocked("InfluxSink(a)", true); },
       {"admission closed: the buffer of sink InfluxSink(a) is nearly full"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Must stand inside the loop and before setUp, or the causes of one case would add lines to
    // the next.
    Reset reset;
    tc.setUp();
    orvcore::StatusPage h = orvcore::Health();
    EXPECT_EQ(h.reasons, tc.reasons);
    EXPECT_EQ(h.healthy, tc.reasons.empty());
    EXPECT_EQ(nlohmann::json::parse(orvcore::StatusJson())["healthy"].get<bool>(), tc.reasons.empty());
  }
}

// Every sample belongs to a family announced by HELP and TYPE before it,
// and label values are escaped so that any sink name keeps the format.
TEST(Status, MetricsAreValidExposition) {
  Reset reset;
  // The name holds the three characters that the text format escapes in a label value: quote,
  // backslash and newline.
  auto s = orvcore::RegisterStatus(orvcore::StatusKind::kSink, "HttpSink(a\"b\\c\nd)");
  s->AddIn(5);
  s->AddOut(4);
  // Counted under the sink's own name, so the JSON shows it in the sink's entry as well as in the
  // general list of drops.
  orvcore::CountDropped("HttpSink(a\"b\\c\nd)", "buffer full", 3);
  auto q = queue("HttpSink(a\"b\\c\nd)");
  q.recordsDelivered = 4;
  orvcore::SetStatusQueueSource([q] { return std::vector<orvcore::QueueFigures>{q}; });
  const std::string text = orvcore::StatusMetrics();
  std::istringstream in(text);
  std::set<std::string> help, type;
  std::string line;
  int samples = 0;
  while (std::getline(in, line)) {
    ASSERT_FALSE(line.empty());
    // An unescaped newline in the name would split a sample in two, and its tail would fail the
    // family check below.
    if (line.starts_with("# HELP ")) {
      // 7 is the length of "# HELP ", so the name runs from there to the next blank; "# TYPE " has
      // the same length.
      help.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(help.count(name)) << line;
      type.insert(name);
      continue;
    }
    // A sample's name ends at the brace of its labels or, without labels, at the blank before the
    // figure.
    std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_TRUE(type.count(name)) << line;
    EXPECT_TRUE(name.starts_with("orvmetricd_")) << line;
    ++samples;
  }
  // Without this the test would pass on a page that has no samples.
  EXPECT_GT(samples, 0);
  EXPECT_NE(text.find("orvmetricd_sink_records_delivered_total{sink=\"HttpSink(a\\\"b\\\\c\\nd)\"} 4\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("orvmetricd_records_dropped_total{component=\"HttpSink(a\\\"b\\\\c\\nd)\",reason=\"buffer "
                      "full\"} 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("orvmetricd_sink_records_received_total{sink=\"HttpSink(a\\\"b\\\\c\\nd)\"} 5\n"),
            std::string::npos);

  auto j = nlohmann::json::parse(orvcore::StatusJson());
  // The sink is known both as an entry and from the queue source, and still shows up once.
  ASSERT_EQ(j["sinks"].size(), 1u);
  EXPECT_EQ(j["sinks"][0]["drops"]["buffer full"], 3);
  EXPECT_EQ(j["sinks"][0]["records_in"], 5);
  EXPECT_EQ(j["sinks"][0]["records_out"], 4);
  EXPECT_EQ(j["drops"][0]["records"], 3);
}

TEST(Status, EntryKeepsLastReadAndError) {
  Reset reset;
  auto c = orvcore::RegisterStatus(orvcore::StatusKind::kCollector, "CpustatCollector");
  // Registering the same kind and name again returns the existing entry, so its counts go on.
  EXPECT_EQ(c, orvcore::RegisterStatus(orvcore::StatusKind::kCollector, "CpustatCollector"));
  c->Begin();
  EXPECT_GT(c->Snapshot().activeSinceNs, 0);
  c->End();
  c->Error("first");
  c->Error("second");
  auto v = c->Snapshot();
  EXPECT_EQ(v.activeSinceNs, 0);
  EXPECT_GT(v.lastNs, 0);
  // Zero is allowed, since Begin and End may read the same clock value.
  EXPECT_GE(v.lastDurationNs, 0);
  // The count keeps both errors while the text keeps the latest.
  EXPECT_EQ(v.errors, 2u);
  EXPECT_EQ(v.lastError, "second");
  auto j = nlohmann::json::parse(orvcore::StatusJson())["collectors"][0];
  EXPECT_EQ(j["last_error"]["text"], "second");
  EXPECT_TRUE(j["last_read"]["time"].is_string());
}
