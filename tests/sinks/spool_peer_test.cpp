// The InfluxDB sink's disk spool through the daemon: victoria-metrics goes
// down, the daemon is restarted during the outage, victoria-metrics comes
// back, and every record posted to the daemon arrives once.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/testProcess.h"
#include "support/victoriaMetrics.h"

using namespace std::chrono_literals;

namespace {

// Covers the half-open range [from, to). Record i is stamped baseMs + i milliseconds, written in
// nanoseconds, so no two records share a time and the stamp alone identifies a record. The tag
// changes every hundred: i = 150 gives part=p1 and value=150i.
std::string Lines(int from, int to, int64_t baseMs) {
  std::string body;
  for (int i = from; i < to; ++i)
    body += "spooltest,part=p" + std::to_string(i / 100) + " value=" + std::to_string(i) + "i " +
            std::to_string((baseMs + i) * 1000000) + "\n";
  return body;
}

// The error_code overload turns a directory that does not exist yet into an empty range, so a
// caller can poll before the spool is created. A segment of zero bytes does not count.
bool HasSegments(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".seg" && e.file_size() > 0) return true;
  return false;
}

}  // namespace

TEST(InfluxSinkSpool, RestartDuringAnOutageLosesAndRepeatsNothing) {
  testsupport::TempDir dir;
  testsupport::VictoriaMetrics vm(dir);
  ASSERT_TRUE(vm.Start());
  const int recvPort = testsupport::FreePort();
  const std::string spool = dir.file("spool/influx");
  testsupport::WriteFile(dir.file("collectors.json"), R"({"loadavg": {}})");
  testsupport::WriteFile(dir.file("router.json"), "{}");
  testsupport::WriteFile(dir.file("receivers.json"),
                         R"({"in": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(recvPort) +
                             R"(", "path": "/write"}})");
  testsupport::WriteFile(dir.file("sinks.json"),
                         R"({"vm": {"type": "influxdb", "host": "127.0.0.1", "port": ")" + std::to_string(vm.port()) +
                             R"(", "database": "db", "organization": "org", "password": "t", "flush_delay": "100ms",
                                "http_request_timeout": "1s", "spool_path": ")" +
                             spool + R"(", "spool_max_size": "64MiB"}})");
  testsupport::WriteFile(dir.file("config.json"),
                         R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") + R"(", "router": ")" +
                             dir.file("router.json") + R"(", "sinks": ")" + dir.file("sinks.json") +
                             R"(", "receivers": ")" + dir.file("receivers.json") + R"("})");
  // Ten minutes back, so even the last record, baseMs + 299, lies in the past. Taken once, because
  // all three posts and the final checks count from it.
  const int64_t baseMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() -
                         600000;
  // A request that got no response yields false, just like a status outside 2xx.
  auto post = [&](int from, int to) {
    httplib::Client c("127.0.0.1", recvPort);
    auto r = c.Post("/write", Lines(from, to, baseMs), "text/plain");
    return r && r->status / 100 == 2;
  };
  // Returns only once the receiver's port accepts connections, so a post that follows is not
  // refused. A failed start adds the daemon's output to the test result and leaves it to the
  // caller's ASSERT to end the test.
  auto start = [&](testsupport::TestProcess& p, const std::string& log) {
    bool up = p.Start({ORV_BINARY, "-config", dir.file("config.json"), "-log", dir.file(log)},
                      dir.file(log + ".out"), dir.file(log + ".err")) &&
              testsupport::WaitFor([&] { return testsupport::TcpOpen(recvPort); }, 10s);
    if (!up)
      ADD_FAILURE() << testsupport::ReadFile(dir.file(log)) << testsupport::ReadFile(dir.file(log + ".out"))
                    << testsupport::ReadFile(dir.file(log + ".err"));
    return up;
  };

  {
    testsupport::TestProcess first;
    ASSERT_TRUE(start(first, "first.log"));
    ASSERT_TRUE(post(0, 100));
    // The first hundred are stored before the outage begins, so a later resend of them would show
    // up as a repeat.
    ASSERT_EQ(testsupport::Timestamps(vm.Export("spooltest_.*", 100, true)).size(), 100u);
    vm.Stop();
    ASSERT_TRUE(post(100, 200));
    // Seen while the daemon still runs, so the batches reach the disk during the outage and not
    // just at shutdown.
    ASSERT_TRUE(testsupport::WaitFor([&] { return HasSegments(spool); }, 10s));
    auto st = first.Stop(20s);
    ASSERT_TRUE(st);
    EXPECT_EQ(testsupport::ExitCode(*st), 0);
  }
  testsupport::TestProcess second;
  ASSERT_TRUE(start(second, "second.log"));
  // Posted while the server is still down, so new records meet those the first run left.
  ASSERT_TRUE(post(200, 300));
  ASSERT_TRUE(vm.Start());
  // The sink's pause between attempts grew during the outage.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::Timestamps(vm.Export("spooltest_.*", 300, true)).size() >= 300; }, 90s, 1s));
  // Stopped before the final export, so this daemon can add nothing after the count.
  auto st = second.Stop(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(testsupport::ExitCode(*st), 0);
  auto ts = testsupport::Timestamps(vm.Export("spooltest_.*", 300, true));
  // Both sizes are needed: one record lost and another sent twice would still give 300 stamps, but
  // only 299 distinct ones.
  std::set<int64_t> unique(ts.begin(), ts.end());
  EXPECT_EQ(ts.size(), 300u);
  EXPECT_EQ(unique.size(), 300u);
  // With 300 distinct stamps, these two ends leave room for exactly one per millisecond, so no
  // record is missing.
  EXPECT_EQ(*unique.begin(), baseMs);
  EXPECT_EQ(*unique.rbegin(), baseMs + 299);

  std::string second_log = testsupport::ReadFile(dir.file("second.log")) +
                           testsupport::ReadFile(dir.file("second.log.out"));
  // Shows that the second run found the first one's spool.
  EXPECT_NE(second_log.find("left by the last run"), std::string::npos) << second_log;
  EXPECT_EQ(second_log.find("spool corrupt"), std::string::npos) << second_log;
  EXPECT_EQ(second_log.find("spool full"), std::string::npos) << second_log;
}
