// The delivery engine through the daemon: a slow server gets every record
// while the stdout sink beside it keeps pace, a server down at start gets
// everything once it is up, and SIGTERM ends in exit 0 with what was not
// delivered counted in the summary.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <string>

#include "support/recordingServer.h"
#include "support/testProcess.h"
#include "support/victoriaMetrics.h"

using namespace std::chrono_literals;

namespace {

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The records of the stdout sink's file whose line begins with name.
int linesStartingWith(const std::string& text, const std::string& name) {
  int n = 0;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    if (text.compare(p, name.size(), name) == 0) ++n;
    p = e + 1;
  }
  return n;
}

struct Daemon {
  testsupport::TempDir dir;
  testsupport::TestProcess p;

  // networkSink: the JSON of one more sink entry beside the stdout sink.
  bool Start(const std::string& networkSink) {
    testsupport::WriteFile(dir.file("collectors.json"), R"({"loadavg": {}})");
    testsupport::WriteFile(dir.file("router.json"), "{}");
    testsupport::WriteFile(dir.file("sinks.json"), R"({"file": {"type": "stdout", "output_file": ")" +
                                                       dir.file("records.txt") + R"("}, "net": )" + networkSink + "}");
    testsupport::WriteFile(dir.file("config.json"),
                           R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") + R"(", "router": ")" +
                               dir.file("router.json") + R"(", "sinks": ")" + dir.file("sinks.json") + R"("})");
    return p.Start({ORV_BINARY, "-config", dir.file("config.json"), "-log", dir.file("daemon.log")}, dir.file("out"),
                   dir.file("err"));
  }
  std::string Records() { return testsupport::ReadFile(dir.file("records.txt")); }
  std::string Log() { return testsupport::ReadFile(dir.file("daemon.log")); }
  std::string Out() { return testsupport::ReadFile(dir.file("out")); }
  // SIGTERM; the exit code, or -1 when it did not end in time.
  int Stop() {
    p.Signal(SIGTERM);
    auto st = p.Wait(20s);
    return st ? testsupport::ExitCode(*st) : -1;
  }
};

std::string influxEntry(int port, const std::string& extra) {
  return R"({"type": "influxdb", "host": "127.0.0.1", "port": ")" + std::to_string(port) +
         R"(", "database": "b", "organization": "o", "password": "p", "flush_delay": "200ms")" + extra + "}";
}

TEST(DeliveryEnginePeer, SlowServerTakesEveryRecordWhileTheStdoutSinkKeepsPace) {
  testsupport::RecordingServer srv;
  srv.SetPostDelay(3000ms);
  Daemon d;
  ASSERT_TRUE(d.Start(influxEntry(srv.port(), "")));
  // The stdout sink writes every interval although each request takes 3 s.
  ASSERT_TRUE(testsupport::WaitFor([&] { return linesStartingWith(d.Records(), "load_one") >= 5; }, 15s));
  EXPECT_LE(srv.Accepted().size(), 2u);
  EXPECT_EQ(d.Stop(), 0);
  const int written = linesStartingWith(d.Records(), "load_one");
  int sent = 0;
  for (const auto& r : srv.Accepted()) sent += linesStartingWith(r.body, "load_one");
  EXPECT_EQ(sent, written) << d.Log();
  EXPECT_NE(d.Out().find("Dropped records since start: none"), std::string::npos) << d.Out();
}

// Server errors and a 429 with Retry-After, then a healthy server: every
// record arrives, and the failure is logged once.
TEST(DeliveryEnginePeer, FailingThenHealthyServerLosesNothing) {
  testsupport::RecordingServer srv;
  srv.SetPostFailures(500, 3);
  Daemon d;
  ASSERT_TRUE(d.Start(influxEntry(srv.port(), R"(, "retry_interval": "200ms", "max_retry_interval": "1s")")));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !srv.Accepted().empty(); }, 15s));
  srv.SetPostFailures(429, 2, 1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return linesStartingWith(d.Records(), "load_one") >= 5; }, 15s));
  EXPECT_EQ(d.Stop(), 0);
  const int written = linesStartingWith(d.Records(), "load_one");
  int sent = 0;
  for (const auto& r : srv.Accepted()) sent += linesStartingWith(r.body, "load_one");
  EXPECT_EQ(sent, written) << d.Log();
  EXPECT_NE(d.Out().find("Dropped records since start: none"), std::string::npos) << d.Out();
  EXPECT_EQ(countOf(d.Log(), "Flush failed: 500 Internal Server Error"), 1) << d.Log();
}

TEST(DeliveryEnginePeer, SilentServerHoldsUpNoOtherSinkAndShutdownCountsWhatIsLeft) {
  testsupport::RecordingServer srv;
  srv.SetNoAnswer(true);
  Daemon d;
  ASSERT_TRUE(d.Start(R"({"type": "http", "url": ")" + srv.URL("/write") + R"(", "flush_delay": "200ms", "timeout": "30s"})"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return linesStartingWith(d.Records(), "load_one") >= 4; }, 15s));
  EXPECT_EQ(srv.Count(), 1u);  // one post at a time, in order
  EXPECT_EQ(d.Stop(), 0);
  srv.Release();
  int notDelivered = -1;
  ASSERT_TRUE(RE2::PartialMatch(d.Log(), R"(\[HttpSink\(net\)[^\]]*\] \[Close\(\): records not delivered: (\d+)\])",
                                &notDelivered))
      << d.Log();
  // Every record the stdout sink wrote went to the HTTP sink too.
  EXPECT_EQ(notDelivered, countOf(d.Records(), "\n"));
  EXPECT_NE(d.Out().find("Dropped records since start: " + std::to_string(notDelivered) + " ("), std::string::npos)
      << d.Out();
  EXPECT_NE(d.Out().find("HttpSink(net) shutdown: "), std::string::npos) << d.Out();
}

TEST(DeliveryEnginePeer, VictoriaMetricsDownAtStartGetsEveryRecordOnceUp) {
  Daemon d;
  testsupport::VictoriaMetrics vm(d.dir);
  ASSERT_TRUE(d.Start(influxEntry(vm.port(), R"(, "retry_interval": "500ms", "max_retry_interval": "2s")")));
  ASSERT_TRUE(testsupport::WaitFor([&] { return linesStartingWith(d.Records(), "load_one") >= 3; }, 15s));
  EXPECT_NE(d.Log().find("server not reachable at start, buffering until it answers:"), std::string::npos) << d.Log();
  ASSERT_TRUE(vm.Start());
  ASSERT_TRUE(testsupport::WaitFor([&] { return d.Out().find("server answers now") != std::string::npos; }, 15s))
      << d.Out();
  ASSERT_TRUE(testsupport::WaitFor([&] { return linesStartingWith(d.Records(), "load_one") >= 6; }, 15s));
  EXPECT_EQ(d.Stop(), 0);
  const int written = linesStartingWith(d.Records(), "load_one");
  auto series = vm.Export("load_one_value", static_cast<size_t>(written), true);
  size_t samples = 0;
  for (const auto& s : series) samples += s["values"].size();
  EXPECT_EQ(samples, static_cast<size_t>(written));
  EXPECT_NE(d.Out().find("Dropped records since start: none"), std::string::npos) << d.Out();
}

}  // namespace
