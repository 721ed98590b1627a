// The InfluxDB async sink against real peers on loopback: victoria-metrics
// (stopped and restarted during a run) and a recording HTTP server for what
// victoria-metrics cannot show (the request, the time stamps as sent).

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "pkg/orvChan/shutdown.h"
#include "sinks/influxAsyncSink.h"
#include "sinks/sinkManager.h"
#include "support/harness.h"
#include "support/recordingServer.h"
#include "support/victoriaMetrics.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Lines;
using testsupport::RecordingServer;

std::string cfgFor(int port, const std::string& extra) {
  return R"({"type": "influxasync", "host": "127.0.0.1", "port": ")" + std::to_string(port) +
         R"(", "database": "bkt", "organization": "my org", "password": "s3cret")" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

std::unique_ptr<sinks::Sink> makeSink(int port, const std::string& extra) {
  auto [s, err] = sinks::InfluxAsyncSink::New("test", cfgFor(port, extra));
  EXPECT_FALSE(err) << err.message();
  return std::move(s);
}

// What the sink manager does: Flush once the sink's batch is due.
void flushWhenDue(sinks::Sink& s) {
  const auto due = s.FlushDue();
  if (due == orvchan::SteadyClock::time_point::max()) return;
  std::this_thread::sleep_until(due);
  ASSERT_FALSE(s.Flush());
}

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

orvmetric::OrvMetricPtr rec(const std::string& name, int64_t v, int64_t ns, orvmetric::TagMap tags = {{"hostname", "n1"}},
                            orvmetric::MetaMap meta = {}) {
  return orvmetric::New(name, std::move(tags), std::move(meta), orvmetric::FieldMap{{"value", orvmetric::Value(v)}},
                        orvcore::FromUnixNano(ns))
      .value;
}

TEST(InfluxAsyncSinkPeer, RequestsCarrySecondsTheTokenAndMetaTags) {
  RecordingServer srv;
  harness::LogCapture log(true);
  auto s = makeSink(srv.port(), R"("user": "alice", "batch_size": 2, "flush_interval": 100, "meta_as_tags": ["unit"])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name(), "InfluxSink(test)");
  EXPECT_EQ(log.CountDebug("Using URI http://127.0.0.1:" + std::to_string(srv.port()) + " Org my org Bucket bkt"),
            1u);
  EXPECT_EQ(log.CountDebug("Batch size 2"), 1u);
  EXPECT_EQ(log.CountDebug("Flush interval 100"), 1u);
  const int64_t base = 1766372400;
  // 1.7 s past a full second goes out as that second; a meta value
  // replaces the tag of its key.
  ASSERT_FALSE(s->Write(rec("cpu_load", 1, base * 1000000000 + 1700000000, {{"hostname", "n1"}, {"unit", "x"}},
                            {{"unit", "load"}})));
  ASSERT_FALSE(s->Write(rec("cpu_load", 2, base * 1000000000, {{"hostname", "n1"}}, {{"unit", "load"}})));
  // A record that cannot be a line is refused alone; in a batch it would
  // have the server refuse every record with it.
  EXPECT_EQ(s->Write(rec("cpu_load", 3, 0, {{"hostname", ""}})).message().substr(0, 16), "Encoding failed:");
  ASSERT_FALSE(s->Write(rec("mem_used", 4, base * 1000000000)));
  flushWhenDue(*s);
  ASSERT_TRUE(srv.WaitForCount(2, 3s));
  s->Close();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Param("precision"), "s");
  EXPECT_EQ(reqs[0].Param("org"), "my org");
  EXPECT_EQ(reqs[0].Param("bucket"), "bkt");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Token alice:s3cret");
  EXPECT_EQ(reqs[0].body, "cpu_load,hostname=n1,unit=load value=1i 1766372401\n"
                          "cpu_load,hostname=n1,unit=load value=2i 1766372400\n");
  EXPECT_EQ(reqs[1].body, "mem_used,hostname=n1 value=4i 1766372400\n");
  for (const auto& e : log.Entries().debug) EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
}

TEST(InfluxAsyncSinkPeer, WriteFailedCallbackAnswersWithinMaxRetryAttempts) {
  RecordingServer srv;
  harness::LogCapture log(true);
  // Without "host" the sink speaks to the local machine.
  auto [s, err] = sinks::InfluxAsyncSink::New(
      "test", R"({"port": ")" + std::to_string(srv.port()) +
                  R"(", "database": "b", "organization": "o", "password": "p", "max_retry_attempts": 1})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(log.CountDebug("Using URI http://:" + std::to_string(srv.port())), 1u);
  auto* a = static_cast<sinks::InfluxAsyncSink*>(s.get());
  struct Case {
    unsigned repeats;
    bool answer;
  } cases[] = {{0, true}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    auto f = a->OnWriteFailed("a 1\nb 2\n", c.repeats, orvcore::Error("boom"));
    EXPECT_EQ(f.repeat, c.answer);
    EXPECT_EQ(f.entry, "Failed to write batch with 2 metrics " + std::to_string(c.repeats) + " times (max: 1): boom");
  }
  s->Close();
}

TEST(InfluxAsyncSinkVictoria, BatchesBySizeIntervalAndCustomFlushAndCloseSendsTheRest) {
  testsupport::TempDir dir;
  testsupport::VictoriaMetrics vm(dir);
  ASSERT_TRUE(vm.Start());
  const int64_t t = nowSec() * 1000000000;
  {
    // Defaults: batches of up to 5000, at least once per second.
    auto s = makeSink(vm.port(), "");
    for (int i = 0; i < 12000; ++i) ASSERT_FALSE(s->Write(rec("dflt_m", i, t - int64_t(i) * 1000000000)));
    EXPECT_EQ(vm.Export("dflt_m_value", 10000, true).size(), 1u);  // two full batches, before the second passes
    flushWhenDue(*s);
    auto all = testsupport::Timestamps(vm.Export("dflt_m_value", 12000, true));
    EXPECT_EQ(all.size(), 12000u);  // the rest after the flush interval
    s->Close();
  }
  {
    // An extra flush this long after the first record after a flush.
    harness::LogCapture log(true);
    auto s = makeSink(vm.port(), R"("flush_interval": 600000, "custom_flush_interval": "300ms")");
    auto t0 = Clock::now();
    ASSERT_FALSE(s->Write(rec("cust_m", 1, t)));
    flushWhenDue(*s);
    ASSERT_EQ(vm.Export("cust_m_value", 1).size(), 1u);
    EXPECT_GE(Clock::now() - t0, 300ms);
    EXPECT_EQ(log.CountDebug("Flushing"), 1u);
    ASSERT_FALSE(s->Write(rec("cust_m", 2, t - 1000000000)));
    flushWhenDue(*s);
    EXPECT_EQ(testsupport::Timestamps(vm.Export("cust_m_value", 2, true)).size(), 2u);
    // Close sends what the interval still holds.
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(s->Write(rec("close_m", i, t - int64_t(i) * 1000000000)));
    s->Close();
    EXPECT_EQ(testsupport::Timestamps(vm.Export("close_m_value", 5, true)).size(), 5u);
    EXPECT_EQ(log.CountError(""), 0u);
  }
}

TEST(InfluxAsyncSinkVictoria, ServerDownAtStartAndStoppedDuringARun) {
  testsupport::TempDir dir;
  testsupport::VictoriaMetrics vm(dir);
  {
    auto [s, err] = sinks::InfluxAsyncSink::New("test", cfgFor(vm.port(), ""));
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err.message().substr(0, 26), "unable to connect: Get \"ht") << err.message();
  }
  ASSERT_TRUE(vm.Start());
  harness::LogCapture log(true);
  auto s = makeSink(vm.port(), R"("batch_size": 10, "flush_interval": 50, "retry_interval": "200ms",
                                  "max_retries": 100, "max_retry_time": "60s", "max_retry_attempts": 100)");
  const int64_t t = nowSec() * 1000000000;
  int next = 0;
  auto writeSome = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) ASSERT_FALSE(s->Write(rec("run_m", next, t - int64_t(next) * 1000000000)));
  };
  writeSome(25);
  flushWhenDue(*s);
  ASSERT_EQ(testsupport::Timestamps(vm.Export("run_m_value", 25, true)).size(), 25u);
  vm.Stop();
  writeSome(40);
  // The first failure is logged at once; repeats only once a minute.
  ASSERT_TRUE(testsupport::WaitFor([&] { return log.CountError("Failed to write batch with") >= 1; }, 5s));
  ASSERT_TRUE(vm.Start());
  writeSome(15);
  s->Close();
  // Every record is there; a record twice only where a batch was repeated.
  auto ts = testsupport::Timestamps(vm.Export("run_m_value", 80, true));
  std::set<int64_t> unique(ts.begin(), ts.end());
  EXPECT_EQ(unique.size(), 80u);
  // Twice at most what was in flight (two batches) when the server stopped.
  EXPECT_LE(ts.size() - unique.size(), 20u);
  EXPECT_EQ(log.CountError("records not delivered"), 0u);
  for (const auto& e : log.ErrorsWith("Failed to write batch with"))
    EXPECT_NE(e.find("Failed to write batch with 10 metrics"), std::string::npos) << e;
}

}  // namespace

namespace {

// The daemon loads the sink from its network module and sends what it has
// at shutdown.
TEST(InfluxAsyncSinkVictoria, ThroughTheDaemon) {
  testsupport::TempDir dir;
  testsupport::VictoriaMetrics vm(dir);
  ASSERT_TRUE(vm.Start());
  testsupport::WriteFile(dir.file("collectors.json"), R"({"loadavg": {}})");
  testsupport::WriteFile(dir.file("router.json"), "{}");
  testsupport::WriteFile(dir.file("sinks.json"), R"({"vm": )" + cfgFor(vm.port(), R"("flush_interval": 600000)") + "}");
  testsupport::WriteFile(dir.file("config.json"), R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") +
                                                      R"(", "router": ")" + dir.file("router.json") +
                                                      R"(", "sinks": ")" + dir.file("sinks.json") + R"("})");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-config", dir.file("config.json"), "-debug", "-log", dir.file("daemon.log")},
                      dir.file("out"), dir.file("err")));
  // Records wait in the client (flush interval of ten minutes) until the
  // shutdown sends them.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::ReadFile(dir.file("daemon.log")).find("WRITE Name: load_one") != std::string::npos; },
      std::chrono::seconds(10)))
      << testsupport::ReadFile(dir.file("daemon.log"));
  p.Signal(SIGTERM);
  auto st = p.Wait(std::chrono::seconds(15));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(testsupport::ExitCode(*st), 0) << testsupport::ReadFile(dir.file("daemon.log"));
  EXPECT_GE(vm.Export("load_one_value", 1).size(), 1u) << testsupport::ReadFile(dir.file("daemon.log"));
}

}  // namespace

namespace {

// A server that answers writes slowly never holds up the sink manager: the
// async sink queues without waiting (and drops the oldest, counted, when
// its buffer is full), so the stdout sink beside it gets every record
// while the server has answered only a few requests.
TEST(InfluxAsyncSinkPeer, SlowServerNeverHoldsUpTheSinkManager) {
  RecordingServer srv;
  srv.SetPostDelay(3000ms);
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("sinks.json"),
                         R"({"slow": )" + cfgFor(srv.port(), R"("batch_size": 100, "buffer_max_size": "1MiB")") +
                             R"(, "out": {"type": "stdout", "output_file": ")" + dir.file("out.txt") + R"("}})");
  orvchan::WaitGroup wg;
  auto [sm, err] = sinks::NewSinkManager(&wg, dir.file("sinks.json"));
  ASSERT_TRUE(sm) << err.message();
  auto in = orvmetric::MakeMetricChan(200);
  sm->AddInput(in);
  sm->Start();
  constexpr int kRecords = 60000;
  const int64_t t = nowSec() * 1000000000;
  for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(in->Send(rec("slow_m", i, t)));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::Lines(testsupport::ReadFile(dir.file("out.txt"))).size() == size_t{kRecords}; }, 30s));
  EXPECT_LT(srv.Count(), 20u);
  // The records that did not fit are counted, not waited for; shut down
  // without waiting for the slow server.
  orvchan::BeginShutdown(1s);
  sm->Close();
  orvchan::ResetShutdownForTest();
}

}  // namespace
