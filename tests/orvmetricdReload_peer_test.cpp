// SIGHUP under load, through the binary: records posted at a high rate into
// the HTTP receiver go through the router to an InfluxDB sink on
// victoria-metrics and to a second sink writing a file. A reload changes a
// router rule, the second sink's file and adds a third sink, and keeps the
// receiver and the InfluxDB sink as they are; a broken configuration sent
// afterwards is refused. No connection is refused, and every record
// answered 2xx arrives exactly once in victoria-metrics and exactly once in
// one of the second sink's files; files moved away before a SIGHUP are
// opened again by their names.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <thread>

#include "receivers/httpTestClient.h"
#include "support/testProcess.h"
#include "support/victoriaMetrics.h"

using namespace std::chrono_literals;

namespace {

size_t countLines(const std::string& text, const std::string& needle = "") {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (text.compare(at, needle.size(), needle) == 0 && nl > at) ++n;
    at = nl + 1;
  }
  return n;
}

// Rows victoria-metrics took in, from its own counter.
int64_t rowsInserted(int port) {
  httptest::Client c;
  auto r = c.Do("GET", "http://127.0.0.1:" + std::to_string(port) + "/metrics");
  int64_t n = 0;
  for (size_t at = 0; at < r.body.size();) {
    size_t nl = r.body.find('\n', at);
    if (nl == std::string::npos) nl = r.body.size();
    std::string line = r.body.substr(at, nl - at);
    if (line.rfind("vm_rows_inserted_total", 0) == 0) n += std::stoll(line.substr(line.rfind(' ') + 1));
    at = nl + 1;
  }
  return n;
}

}  // namespace

TEST(Reload, UnderLoadNoRecordLostOrDeliveredTwice) {
  testsupport::TempDir dir;
  testsupport::VictoriaMetrics vm(dir);
  ASSERT_TRUE(vm.Start());
  const int port = testsupport::FreePort();
  auto sinks = [&](const std::string& second, bool third) {
    std::string s = R"({"vm": {"type": "influxdb", "host": "127.0.0.1", "port": ")" + std::to_string(vm.port()) +
                    R"(", "database": "b", "organization": "o", "password": "t", "flush_delay": "200ms"},)" +
                    R"( "second": {"type": "stdout", "output_file": ")" + dir.file(second) + R"("})";
    if (third) s += R"(, "third": {"type": "stdout", "output_file": ")" + dir.file("c.lp") + R"("})";
    return s + "}";
  };
  testsupport::WriteFile(dir.file("collectors.json"), "{}");
  testsupport::WriteFile(dir.file("router.json"), "{}");
  testsupport::WriteFile(dir.file("sinks.json"), sinks("a.lp", false));
  testsupport::WriteFile(dir.file("receivers.json"), R"({"ingest": {"type": "http", "address": "127.0.0.1", "port": ")" +
                                                         std::to_string(port) + R"(", "path": "/write"}})");
  testsupport::WriteFile(dir.file("config.json"),
                         R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") + R"(", "router": ")" +
                             dir.file("router.json") + R"(", "sinks": ")" + dir.file("sinks.json") +
                             R"(", "receivers": ")" + dir.file("receivers.json") + R"("})");
  const std::string log = dir.file("daemon.log");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-config", dir.file("config.json"), "-log", log}, dir.file("out"), dir.file("err")));
  // Errors go to the -log file, information to standard output.
  auto logText = [&] { return testsupport::ReadFile(log) + testsupport::ReadFile(dir.file("out")); };
  auto logHas = [&](const std::string& s) {
    return testsupport::WaitFor([&] { return logText().find(s) != std::string::npos; }, 20s);
  };
  ASSERT_TRUE(logHas(" running: ")) << logText() << testsupport::ReadFile(dir.file("err"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::TcpOpen(port); }, 10s));

  // Clients post batches one after the other on kept-alive connections;
  // every line has a time stamp of its own, a millisecond apart.
  constexpr int kClients = 4, kBatch = 200;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> acked{0}, refused{0}, otherAnswers{0};
  const int64_t base = (std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() -
                        3600 * 1000);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      httptest::Client client;
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/write";
      for (int64_t seq = 0; !stop.load();) {
        std::string body;
        for (int i = 0; i < kBatch; ++i, ++seq)
          body += "reload_load,client=c" + std::to_string(c) + " value=" + std::to_string(seq) + " " +
                  std::to_string((base + seq) * 1000000) + "\n";
        auto r = client.Do("POST", url, body);
        if (!r.ok && r.status == 0) ++refused;
        else if (r.status >= 200 && r.status < 300) acked += kBatch;
        else ++otherAnswers;
      }
    });
  ASSERT_TRUE(testsupport::WaitFor([&] { return acked.load() >= 20000; }, 20s));

  testsupport::WriteFile(dir.file("router.json"), R"({"add_tags": [{"key": "phase", "value": "two", "if": "*"}]})");
  testsupport::WriteFile(dir.file("sinks.json"), sinks("b.lp", true));
  // logrotate's move: the sink's file is opened again by its name first.
  ASSERT_EQ(::rename(dir.file("a.lp").c_str(), dir.file("a.lp.1").c_str()), 0);
  p.Signal(SIGHUP);
  ASSERT_TRUE(logHas("reload: " + dir.file("sinks.json") + ": replaced second; added third; kept vm"))
      << logText();
  ASSERT_TRUE(logHas("reload: rules of " + dir.file("router.json") + " rebuilt"));
  EXPECT_EQ(logText().find("reload: " + dir.file("receivers.json")), std::string::npos);
  const int64_t atReload = acked.load();
  ASSERT_TRUE(testsupport::WaitFor([&] { return acked.load() >= atReload + 20000; }, 20s));

  // A sink entry that cannot work: refused, the running set goes on; the
  // files are reopened all the same.
  testsupport::WriteFile(dir.file("sinks.json"), R"({"vm": {"type": "influxdb"}})");
  ASSERT_EQ(::rename(dir.file("c.lp").c_str(), dir.file("c.lp.1").c_str()), 0);
  p.Signal(SIGHUP);
  ASSERT_TRUE(logHas("reload refused, ")) << logText();
  const int64_t atRefusal = acked.load();
  ASSERT_TRUE(testsupport::WaitFor([&] { return acked.load() >= atRefusal + 20000; }, 20s));
  stop = true;
  for (auto& t : clients) t.join();
  auto st = p.Stop(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(testsupport::ExitCode(*st), 0) << logText();

  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(otherAnswers.load(), 0);
  const int64_t want = acked.load();
  EXPECT_TRUE(testsupport::WaitFor([&] { return rowsInserted(vm.port()) >= want; }, 20s));
  std::this_thread::sleep_for(300ms);  // a late duplicate would show now
  EXPECT_EQ(rowsInserted(vm.port()), want);
  ASSERT_EQ(::access(dir.file("a.lp").c_str(), F_OK), 0) << "not reopened";
  const std::string a = testsupport::ReadFile(dir.file("a.lp.1")) + testsupport::ReadFile(dir.file("a.lp"));
  const std::string b = testsupport::ReadFile(dir.file("b.lp"));
  const std::string c1 = testsupport::ReadFile(dir.file("c.lp.1")), c2 = testsupport::ReadFile(dir.file("c.lp"));
  EXPECT_GT(countLines(c1), 0u);
  EXPECT_GT(countLines(c2), 0u);
  const std::string c = c1 + c2;
  EXPECT_EQ(static_cast<int64_t>(countLines(a, "reload_load,") + countLines(b, "reload_load,")), want);
  EXPECT_GT(countLines(a, "reload_load,"), 0u);
  EXPECT_GT(countLines(b, "reload_load,"), 0u);
  // The added sink started with the replacement, at the same record.
  EXPECT_EQ(b, c);
  // The changed rule is in force: the last records carry the tag.
  EXPECT_NE(b.find(",phase=two"), std::string::npos);
  EXPECT_EQ(a.find(",phase=two"), std::string::npos);
  EXPECT_FALSE(vm.Export("reload_load_value", 1).empty());
}

// A stop while a reload closes a sink whose server is gone: the daemon
// still ends within the shutdown budget with exit code 0, what the closing
// sink could not deliver is counted, and the other sink has every record.
TEST(Reload, StopWhileAReloadClosesAnUndeliveringSink) {
  testsupport::TempDir dir;
  const int port = testsupport::FreePort(), nobody = testsupport::FreePort();
  const std::string out = R"("out": {"type": "stdout", "output_file": ")" + dir.file("a.lp") + R"("})";
  testsupport::WriteFile(dir.file("collectors.json"), "{}");
  testsupport::WriteFile(dir.file("router.json"), "{}");
  testsupport::WriteFile(dir.file("sinks.json"), R"({"gone": {"type": "influxdb", "host": "127.0.0.1", "port": ")" +
                                                     std::to_string(nobody) +
                                                     R"(", "database": "b", "organization": "o", "password": "t",)" +
                                                     R"( "flush_delay": "0s", "retry_interval": "100ms"}, )" + out + "}");
  testsupport::WriteFile(dir.file("receivers.json"), R"({"ingest": {"type": "http", "address": "127.0.0.1", "port": ")" +
                                                         std::to_string(port) + R"("}})");
  testsupport::WriteFile(dir.file("config.json"),
                         R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") + R"(", "router": ")" +
                             dir.file("router.json") + R"(", "sinks": ")" + dir.file("sinks.json") +
                             R"(", "receivers": ")" + dir.file("receivers.json") + R"("})");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-debug", "-config", dir.file("config.json")}, dir.file("out"), dir.file("err")));
  auto text = [&] { return testsupport::ReadFile(dir.file("out")) + testsupport::ReadFile(dir.file("err")); };
  ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::TcpOpen(port); }, 20s)) << text();
  httptest::Client client;
  std::string body;
  for (int i = 0; i < 500; ++i) body += "stop_test value=" + std::to_string(i) + "\n";
  ASSERT_EQ(client.Do("POST", "http://127.0.0.1:" + std::to_string(port) + "/", body).status, 200);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return countLines(testsupport::ReadFile(dir.file("a.lp")), "stop_test ") == 500; }, 20s));

  testsupport::WriteFile(dir.file("sinks.json"), "{" + out + "}");
  p.Signal(SIGHUP);
  ASSERT_TRUE(testsupport::WaitFor([&] { return text().find("RELOAD CLOSE InfluxSink(gone)") != std::string::npos; },
                                   20s))
      << text();
  const auto stopAt = std::chrono::steady_clock::now();
  auto st = p.Stop(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(testsupport::ExitCode(*st), 0) << text();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 13s);
  const std::string t = text();
  EXPECT_NE(t.find("records not delivered"), std::string::npos) << t;
  EXPECT_EQ(t.find("Shutdown did not finish"), std::string::npos) << t;
  EXPECT_EQ(countLines(testsupport::ReadFile(dir.file("a.lp")), "stop_test "), 500u);
}
