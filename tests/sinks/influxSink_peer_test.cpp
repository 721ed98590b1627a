// The InfluxDB sink against real peers on loopback: victoria-metrics (its
// InfluxDB v2 write interface, read back through its export) and a
// recording HTTP server for what victoria-metrics cannot show (headers,
// batches, their timing).

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sinks/deliveryEngine.h"
#include "sinks/influxSink.h"
#include "support/harness.h"
#include "sinks/sinkDriver.h"
#include "support/recordingServer.h"
#include "support/testProcess.h"
#include "support/victoriaMetrics.h"
#include "support/configEntry.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testsupport::Lines;
using testsupport::RecordingServer;
using testsupport::VictoriaMetrics;

constexpr int64_t kBase = 1766372400000000000;  // 2025-12-22 03:00:00 UTC

orvmetric::OrvMetricPtr rec(int i, int64_t base = kBase, orvmetric::MetaMap meta = {}) {
  auto [m, err] = orvmetric::New("cpu_load", orvmetric::TagMap{{"hostname", "n1"}, {"type", "node"}}, meta,
                                 orvmetric::FieldMap{{"value", orvmetric::Value(int64_t(i))}},
                                 orvcore::FromUnixNano(base + i));
  return m;
}

std::string line(int i) {
  return "cpu_load,hostname=n1,type=node value=" + std::to_string(i) + "i " + std::to_string(kBase + i);
}

std::string cfgFor(int port, const std::string& extra) {
  return R"({"type": "influxdb", "host": "127.0.0.1", "port": ")" + std::to_string(port) +
         R"(", "database": "bkt", "organization": "my org", "password": "s3cret")" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

std::unique_ptr<sinks::Sink> makeSink(int port, const std::string& extra) {
  auto [s, err] = sinks::InfluxSink::New("test", support::Entry(cfgFor(port, extra)));
  EXPECT_FALSE(err) << err.message();
  return testsupport::Driven(std::move(s));
}

// Writes the records one by one, or as one burst of the sink manager
// (WriteMany); returns the failures as (index, message).
std::vector<std::pair<size_t, std::string>> writeAll(sinks::Sink& s,
                                                     const std::vector<orvmetric::ConstOrvMetricPtr>& ms, bool burst) {
  std::vector<std::pair<size_t, std::string>> errs;
  if (burst) {
    s.WriteMany(ms.data(), ms.size(), [&](size_t i, const orvcore::Error& e) { errs.emplace_back(i, e.message()); });
  } else {
    for (size_t i = 0; i < ms.size(); ++i)
      if (orvcore::Error e = s.Write(ms[i])) errs.emplace_back(i, e.message());
  }
  return errs;
}

std::vector<orvmetric::ConstOrvMetricPtr> recs(int n) {
  std::vector<orvmetric::ConstOrvMetricPtr> v;
  for (int i = 0; i < n; ++i) v.push_back(rec(i));
  return v;
}

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ---- against the recording server

TEST(InfluxSinkPeer, WriteRequestAndToken) {
  struct Case {
    std::string extra, auth;
    bool gzip;
  } cases[] = {
      {"", "Token s3cret", false},
      {R"("user": "alice", "use_gzip": true)", "Token alice:s3cret", true},
  };
  for (const auto& c : cases) {
    RecordingServer srv;
    harness::LogCapture log(true);
    auto s = makeSink(srv.port(), R"("flush_delay": "0s")" + (c.extra.empty() ? "" : ", " + c.extra));
    ASSERT_EQ(srv.Count("GET"), 1u);
    EXPECT_EQ(srv.Requests("GET")[0].path, "/ping");
    ASSERT_FALSE(s->Write(rec(1)));
    s->Close();
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.path, "/api/v2/write");
    EXPECT_EQ(r.Param("org"), "my org");
    EXPECT_EQ(r.Param("bucket"), "bkt");
    EXPECT_EQ(r.Param("precision"), "ns");
    EXPECT_EQ(r.Header("Authorization"), c.auth);
    EXPECT_EQ(r.Header("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(r.body, line(1) + "\n");  // a gzip body arrives inflated
    for (const auto* v : {&log.Entries().debug, &log.Entries().error})
      for (const auto& e : *v) EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
    EXPECT_EQ(log.CountDebug("Using URI='http://127.0.0.1:" + std::to_string(srv.port()) + "'"), 1u);
  }
}

TEST(InfluxSinkPeer, DefaultSettingsSendTenRecordsAsOneRequestAfterOneSecond) {
  RecordingServer srv;
  auto s = makeSink(srv.port(), "");
  auto first = Clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(s->Write(rec(i)));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(srv.WaitForCount(1, 3s));
  auto reqs = srv.Requests();
  double after = secondsBetween(first, reqs[0].at);
  EXPECT_GE(after, 0.99);
  EXPECT_LT(after, 1.5);
  auto lines = Lines(reqs[0].body);
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[i], line(i));
  s->Close();
  EXPECT_EQ(srv.Count(), 1u);
}

TEST(InfluxSinkPeer, BatchSizeSendsAtOnceAndTheTimerTakesTheRest) {
  for (bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "one burst" : "record by record");
    RecordingServer srv;
    harness::LogCapture log(true);
    auto s = makeSink(srv.port(), R"("batch_size": 3, "flush_delay": "300ms")");
    auto t0 = Clock::now();
    ASSERT_TRUE(writeAll(*s, recs(7), burst).empty());
    ASSERT_TRUE(srv.WaitForCount(2, 2s));
    ASSERT_TRUE(srv.WaitForCount(3, 2s));
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The full batches go out at once, the last record when the timer fires.
    std::map<size_t, int> bySize;
    for (const auto& r : reqs) {
      auto n = Lines(r.body).size();
      ++bySize[n];
      if (n == 3) {
        EXPECT_LT(secondsBetween(t0, r.at), 0.25);
      }
      if (n == 1) {
        EXPECT_GE(secondsBetween(t0, r.at), 0.29);
        EXPECT_EQ(r.body, line(6) + "\n");
      }
    }
    EXPECT_EQ(bySize, (std::map<size_t, int>{{1, 1}, {3, 2}}));
    s->Close();
    EXPECT_EQ(log.CountDebug("Write(): Stopped flush timer. Batch size limit reached before flush delay"), 2u);
    EXPECT_EQ(log.CountDebug("Starting flush triggered by flush timer"), 1u);
    EXPECT_EQ(log.CountDebug("Flush(): Flushing 3 metrics"), 2u);
  }
}

TEST(InfluxSinkPeer, EveryRecordAloneWithBatchSizeOneOrNoDelay) {
  for (std::string extra : {R"("batch_size": 1, "flush_delay": "10s")", R"("flush_delay": "0s")"}) {
    for (bool burst : {false, true}) {
      SCOPED_TRACE(burst ? "one burst" : "record by record");
      RecordingServer srv;
      harness::LogCapture log(true);
      auto s = makeSink(srv.port(), extra);
      ASSERT_TRUE(writeAll(*s, recs(4), burst).empty());
      ASSERT_TRUE(srv.WaitForCount(4, 3s)) << extra;
      s->Close();
      auto reqs = srv.Requests();
      ASSERT_EQ(reqs.size(), 4u);
      std::map<std::string, int> bodies;
      for (const auto& r : reqs) ++bodies[r.body];
      for (int i = 0; i < 4; ++i) EXPECT_EQ(bodies[line(i) + "\n"], 1) << extra;
      EXPECT_EQ(log.CountDebug("flush timer"), 0u) << extra;
    }
  }
}

TEST(InfluxSinkPeer, SlowServerHoldsUpNeitherWriteNorOtherSends) {
  RecordingServer srv;
  srv.SetPostDelay(500ms);
  auto s = makeSink(srv.port(), R"("batch_size": 1)");
  auto t0 = Clock::now();
  // As many requests as there are sender threads are in flight at once.
  const int n = sinks::DeliverySenderThreads();
  for (int i = 0; i < n; ++i) ASSERT_FALSE(s->Write(rec(i)));
  EXPECT_LT(secondsBetween(t0, Clock::now()), 0.2);
  ASSERT_TRUE(srv.WaitForCount(static_cast<size_t>(n), 2s));
  EXPECT_LT(secondsBetween(t0, Clock::now()), 0.45);
  s->Close();
  EXPECT_GE(secondsBetween(t0, Clock::now()), 0.49);  // Close waited for the answers
}

TEST(InfluxSinkPeer, CloseStopsThePendingTimerAndSendsWhatIsBuffered) {
  RecordingServer srv;
  srv.SetPostDelay(300ms);
  harness::LogCapture log(true);
  auto s = makeSink(srv.port(), R"("flush_delay": "10s")");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(s->Write(rec(i)));
  auto t0 = Clock::now();
  s->Close();
  EXPECT_GE(secondsBetween(t0, Clock::now()), 0.29);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Lines(reqs[0].body), (std::vector<std::string>{line(0), line(1), line(2)}));
  EXPECT_EQ(log.CountDebug("Closing InfluxDB connection"), 1u);
  EXPECT_EQ(log.CountDebug("Starting flush triggered by flush timer"), 0u);
}

TEST(InfluxSinkPeer, EncodingFailureDropsOnlyThatRecordAndMetaBecomesSortedTag) {
  RecordingServer srv;
  auto s = makeSink(srv.port(), R"("flush_delay": "0s", "meta_as_tags": ["unit"])");
  auto [bad, e1] = orvmetric::New("cpu_load", orvmetric::TagMap{{"hostname", "n1"}, {"type", ""}}, {},
                                  orvmetric::FieldMap{{"value", orvmetric::Value(1.5)}}, orvcore::FromUnixNano(kBase));
  auto err = s->Write(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("Encoding failed: ", 0), 0u) << err.message();
  // A meta key that is also a tag makes two equal tags: not encodable.
  auto [dup, e2] = orvmetric::New("cpu_load", orvmetric::TagMap{{"unit", "a"}}, orvmetric::MetaMap{{"unit", "b"}},
                                  orvmetric::FieldMap{{"value", orvmetric::Value(1.5)}}, orvcore::FromUnixNano(kBase));
  EXPECT_TRUE(s->Write(dup));
  ASSERT_FALSE(s->Write(rec(7, kBase, orvmetric::MetaMap{{"unit", "load"}})));
  // The same records as one burst: each failure is reported with its place,
  // and only the good record is sent.
  auto errs = writeAll(*s, {bad, rec(8, kBase, orvmetric::MetaMap{{"unit", "load"}}), dup}, true);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].first, 0u);
  EXPECT_EQ(errs[1].first, 2u);
  EXPECT_EQ(errs[1].second.rfind("Encoding failed: ", 0), 0u) << errs[1].second;
  s->Close();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> bodies;
  for (const auto& r : reqs) bodies.insert(r.body);
  EXPECT_EQ(bodies, (std::set<std::string>{
                        "cpu_load,hostname=n1,type=node,unit=load value=7i " + std::to_string(kBase + 7) + "\n",
                        "cpu_load,hostname=n1,type=node,unit=load value=8i " + std::to_string(kBase + 8) + "\n"}));
}

// A refused batch (a 4xx other than 408 and 429) is not repeated; it is
// logged with the counts and the next batch goes out.
TEST(InfluxSinkPeer, RejectedWriteIsLoggedWithCountsAndTheNextBatchGoesOut) {
  RecordingServer srv;
  srv.SetPostStatus(400);
  harness::LogCapture log(true);
  auto s = makeSink(srv.port(), R"("flush_delay": "0s")");
  ASSERT_FALSE(s->Write(rec(1)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return log.CountError("Flush failed:") == 1; }, 3s));
  auto e = log.ErrorsWith("Flush failed:")[0];
  EXPECT_NE(e.find("Flush(): Flush failed: 400 Bad Request"), std::string::npos) << e;
  EXPECT_NE(e.find("not repeated"), std::string::npos) << e;
  EXPECT_NE(e.find("(number of records = 1 , buffer size = " + std::to_string(line(1).size() + 1) +
                   " , send duration = "),
            std::string::npos)
      << e;
  srv.SetPostStatus(204);
  ASSERT_FALSE(s->Write(rec(2)));
  s->Close();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(log.CountError("Flush failed:"), 1u);
}

// A server error is repeated, after the back-off of "retry_interval", until
// the server takes the batch.
TEST(InfluxSinkPeer, ServerErrorsAreRepeatedUntilTheBatchIsTaken) {
  RecordingServer srv;
  srv.SetPostFailures(500, 2);
  harness::LogCapture log(true);
  auto s = makeSink(srv.port(), R"("flush_delay": "0s", "retry_interval": "100ms")");
  ASSERT_FALSE(s->Write(rec(1)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return srv.Accepted().size() == 1; }, 5s));
  EXPECT_EQ(srv.Count(), 3u);
  EXPECT_EQ(srv.Accepted()[0].body, line(1) + "\n");
  EXPECT_EQ(log.CountError("Flush failed: 500 Internal Server Error"), 1u);
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.CountInfo("delivering again") == 1; }, 3s));
  s->Close();
}

// A server that is unhealthy or not there at start is logged once and kept:
// the node may have booted before its database.
TEST(InfluxSinkPeer, ServerNotReachableAtStartIsKept) {
  {
    RecordingServer srv;
    srv.SetGetStatus(503);
    harness::LogCapture log(true);
    auto [s, err] = sinks::InfluxSink::New("test", support::Entry(cfgFor(srv.port(), "")));
    ASSERT_FALSE(err) << err.message();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(log.CountError("server not reachable at start, buffering until it answers: connection to http://127.0.0.1:" +
                             std::to_string(srv.port()) + " not healthy"),
              1u);
    s->Close();
  }
  int port = testsupport::FreePort();
  harness::LogCapture log(true);
  auto t0 = Clock::now();
  auto [s, err] = sinks::InfluxSink::New("test", support::Entry(cfgFor(port, "")));
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(log.CountError("server not reachable at start, buffering until it answers: Get \"http://127.0.0.1:" +
                           std::to_string(port) + "/ping\": "),
            1u);
  EXPECT_LT(secondsBetween(t0, Clock::now()), 2.0);
  s->Close();
}

TEST(InfluxSinkPeer, SilentServerEndsTheSendAtTheRequestTimeout) {
  RecordingServer srv;
  srv.SetNoAnswer(true);
  harness::LogCapture log(true);
  auto s = makeSink(srv.port(), R"("flush_delay": "0s", "http_request_timeout": "1s")");
  auto t0 = Clock::now();
  ASSERT_FALSE(s->Write(rec(1)));
  EXPECT_LT(secondsBetween(t0, Clock::now()), 0.2);
  ASSERT_TRUE(testsupport::WaitFor([&] { return log.CountError("Flush failed:") == 1; }, 3s));
  double took = secondsBetween(t0, Clock::now());
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 3.0);
  auto errs = log.ErrorsWith("Flush failed:");
  EXPECT_NE(errs[0].find("timed out"), std::string::npos) << errs[0];
  // The batch waits and goes out once the server answers.
  srv.SetNoAnswer(false);
  srv.Release();
  s->Close();
  // The server also answers the held request, after the sink gave up on it:
  // delivery is at least once.
  ASSERT_GE(srv.Accepted().size(), 1u);
  EXPECT_EQ(srv.Accepted().back().body, line(1) + "\n");
}

// ---- against victoria-metrics

// name{tag=value,...} -> (value, ms time stamp)
std::map<std::string, std::pair<double, int64_t>> bySeries(const std::vector<json>& series) {
  std::map<std::string, std::pair<double, int64_t>> out;
  for (const auto& s : series) {
    std::string key = s["metric"]["__name__"].get<std::string>() + "{";
    std::map<std::string, std::string> tags;
    for (const auto& [k, v] : s["metric"].items())
      if (k != "__name__") tags[k] = v.get<std::string>();
    bool first = true;
    for (const auto& [k, v] : tags) {
      key += (first ? "" : ",") + k + "=" + v;
      first = false;
    }
    key += "}";
    EXPECT_EQ(s["values"].size(), 1u) << key;
    out[key] = {s["values"][0].get<double>(), s["timestamps"][0].get<int64_t>()};
  }
  return out;
}

TEST(InfluxSinkVictoria, PointsReadBackWithAndWithoutGzip) {
  testsupport::TempDir dir;
  VictoriaMetrics vm(dir);
  ASSERT_TRUE(vm.Start());
  // Recent time stamps with a part below the millisecond, which the server cuts.
  int64_t now = orvcore::UnixNano(orvcore::Now()) / 1000000000 * 1000000000 - 60000000000LL;
  for (bool gzip : {false, true}) {
    std::string p = gzip ? "gz" : "pl";
    auto s = makeSink(vm.port(), std::string(R"("batch_size": 4, "meta_as_tags": ["unit"], "use_gzip": )") +
                                     (gzip ? "true" : "false"));
    auto mk = [](const std::string& name, orvmetric::TagMap tags, orvmetric::MetaMap meta, orvmetric::FieldMap f,
                 int64_t ns) { return orvmetric::New(name, std::move(tags), std::move(meta), std::move(f),
                                                     orvcore::FromUnixNano(ns)).value; };
    ASSERT_FALSE(s->Write(mk(p + "_cpu", {{"hostname", "node1"}, {"type", "node"}}, {},
                             {{"value", orvmetric::Value(42.5)}}, now + 123456789)));
    ASSERT_FALSE(s->Write(mk(p + "_mem", {{"hostname", "node1"}}, {{"unit", "MB"}},
                             {{"used", orvmetric::Value(int64_t(1024))}, {"free", orvmetric::Value(7.25e-7)},
                              {"ok", orvmetric::Value(true)}},
                             now + 2000000)));
    ASSERT_FALSE(s->Write(mk(p + "_esc m", {{"h", "a,b c=d"}}, {}, {{"value", orvmetric::Value(uint64_t(7))}},
                             now + 3000000)));
    ASSERT_FALSE(s->Write(mk(p + "_neg", {{"hostname", "node1"}}, {},
                             {{"value", orvmetric::Value(int64_t(-5))}}, now + 4999999)));
    auto got = bySeries(vm.Export(p + "_.*", 6));
    int64_t ms = now / 1000000;
    std::map<std::string, std::pair<double, int64_t>> want = {
        {p + "_cpu_value{hostname=node1,type=node}", {42.5, ms + 123}},
        {p + "_mem_used{hostname=node1,unit=MB}", {1024, ms + 2}},
        {p + "_mem_free{hostname=node1,unit=MB}", {7.25e-7, ms + 2}},
        {p + "_mem_ok{hostname=node1,unit=MB}", {1, ms + 2}},
        {p + "_esc m_value{h=a,b c=d}", {7, ms + 3}},
        {p + "_neg_value{hostname=node1}", {-5, ms + 4}},
    };
    EXPECT_EQ(got, want) << "gzip " << gzip;
    s->Close();
  }
}

// Down at start, up a moment later; stopped during a run, up again: every
// record arrives, with one entry for each outage.
TEST(InfluxSinkVictoria, ServerDownAtStartAndStoppedDuringARunLosesNothing) {
  testsupport::TempDir dir;
  VictoriaMetrics vm(dir);
  int64_t now = orvcore::UnixNano(orvcore::Now()) / 1000000 * 1000000 - 60000000000LL;
  auto mk = [&](const std::string& name, int v) {
    return orvmetric::New(name, orvmetric::TagMap{{"hostname", "n1"}}, {},
                          orvmetric::FieldMap{{"value", orvmetric::Value(int64_t(v))}}, orvcore::FromUnixNano(now + v))
        .value;
  };
  harness::LogCapture log(true);
  // The flush delay is long enough that the two records of the outage,
  // written one after the other, share a batch on a loaded machine too.
  auto s = makeSink(vm.port(), R"("flush_delay": "500ms", "http_request_timeout": "2s", "retry_interval": "200ms",
                                  "max_retry_interval": "1s")");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(log.CountError("server not reachable at start"), 1u);
  ASSERT_FALSE(s->Write(mk("run_early", 0)));
  ASSERT_TRUE(vm.Start());
  ASSERT_EQ(vm.Export("run_early_.*", 1).size(), 1u);
  ASSERT_TRUE(testsupport::WaitFor([&] { return log.CountInfo("server answers now") == 1; }, 5s));

  ASSERT_FALSE(s->Write(mk("run_before", 1)));
  ASSERT_EQ(vm.Export("run_before_.*", 1).size(), 1u);

  vm.Stop();
  auto t0 = Clock::now();
  ASSERT_FALSE(s->Write(mk("run_down", 2)));
  ASSERT_FALSE(s->Write(mk("run_down", 3)));
  // A writer that waited would wait for the request limit of 2 s.
  EXPECT_LT(secondsBetween(t0, Clock::now()), 1.0);  // the writer never waits for the network
  ASSERT_TRUE(testsupport::WaitFor([&] { return log.CountError("Flush failed:") == 1; }, 5s));
  auto e = log.ErrorsWith("Flush failed:")[0];
  EXPECT_NE(e.find("[Flush(): Flush failed: Post \"http://127.0.0.1:" + std::to_string(vm.port()) +
                   "/api/v2/write?bucket=bkt&org=my+org&precision=ns\": "),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("(number of records = 2 , buffer size = "), std::string::npos) << e;
  EXPECT_NE(e.find(" , send duration = "), std::string::npos) << e;

  ASSERT_TRUE(vm.Start());
  ASSERT_FALSE(s->Write(mk("run_after", 4)));
  ASSERT_FALSE(s->Write(mk("run_after", 5)));
  ASSERT_EQ(vm.Export("run_.*", 7, true).size() > 0, true);
  s->Close();
  auto got = vm.Export("run_.*", 4);
  std::map<std::string, int> names;
  for (const auto& g : got) names[g["metric"]["__name__"].get<std::string>()] += int(g["values"].size());
  EXPECT_EQ(names, (std::map<std::string, int>{
                       {"run_after_value", 2}, {"run_before_value", 1}, {"run_down_value", 2}, {"run_early_value", 1}}));
  EXPECT_EQ(log.CountError("Flush failed:"), 1u);
  EXPECT_EQ(log.CountInfo("delivering again"), 1u);
}

}  // namespace
