// SIGTERM ends the daemon in bounded time whatever its peers do, and what it
// could not deliver is counted in the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "pkg/orvChan/shutdown.h"
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/recordingServer.h"
#include "support/testProcess.h"

using namespace std::chrono_literals;

namespace {

// A port whose connections the kernel accepts and nobody ever answers.
struct SilentServer {
  int fd = -1;
  int port = 0;
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 64) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

// With a 3 s request limit and 5 tries the final post alone would take over
// 20 s; once shutdown has begun the batch is tried again until the budget
// is spent, with no pause between the quick tries, and then counted.
TEST(ShutdownBudget, HttpSinkThatNeverAnswers) {
  SilentServer srv;
  ASSERT_GT(srv.port, 0);
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("collectors.json"), R"({"cpustat": {}, "loadavg": {}})");
  testsupport::WriteFile(dir.file("router.json"), "{}");
  testsupport::WriteFile(dir.file("sinks.json"), R"({"web": {"type": "http", "url": "http://127.0.0.1:)" +
                                                     std::to_string(srv.port) +
                                                     R"(/write", "timeout": "3s", "max_retries": 5, "flush_delay": "1h"}})");
  testsupport::WriteFile(dir.file("config.json"), R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") +
                                                      R"(", "router": ")" + dir.file("router.json") +
                                                      R"(", "sinks": ")" + dir.file("sinks.json") + R"("})");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-config", dir.file("config.json"), "-debug", "-log", dir.file("daemon.log")},
                      dir.file("out"), dir.file("err")));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return countOf(testsupport::ReadFile(dir.file("daemon.log")), "[SinkManager] [WRITE") >= 60; }, 15s));
  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto st = p.Wait(15s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(testsupport::ExitCode(*st), 0);
  EXPECT_LT(took, orvchan::kDefaultShutdownBudget + 2s);
  std::string log = testsupport::ReadFile(dir.file("daemon.log"));
  int notDelivered = -1;
  ASSERT_TRUE(RE2::PartialMatch(log, R"(\[HttpSink\(web\)[^\]]*\] \[Close\(\): records not delivered: (\d+)\])",
                                &notDelivered))
      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_EQ(notDelivered, countOf(log, "[SinkManager] [WRITE"));
  EXPECT_EQ(countOf(log, "Flush(): transport/tcp error:"), 1);
}

namespace {

// The records counted as dropped per component in the summary line
// "Dropped records since start: N (C reason: n, ...)", and N.
std::map<std::string, int> droppedByComponent(const std::string& text, int& total) {
  std::map<std::string, int> out;
  total = -1;
  std::string parts;
  if (!RE2::PartialMatch(text, R"(Dropped records since start: (\d+) \(([^\n]*)\))", &total, &parts)) return out;
  re2::StringPiece in(parts);
  std::string component, reason;
  int n = 0;
  while (RE2::FindAndConsume(&in, R"((\w+\([^)]*\)|\w+) ([^:,]+): (\d+))", &component, &reason, &n)) out[component] += n;
  return out;
}

}  // namespace

// A server that takes the connections of both posting sinks and never
// answers a write (it does answer the InfluxDB sink's health check, or the
// sink would not start). SIGTERM still ends the daemon with 0 inside the
// budget, and the summary counts every record neither sink delivered.
TEST(ShutdownBudget, SilentServerBehindInfluxAndHttpSinksExitsZeroWithTheSummary) {
  testsupport::RecordingServer srv;
  ASSERT_GT(srv.port(), 0);
  srv.SetNoAnswer(true);
  const std::string port = std::to_string(srv.port());
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("collectors.json"), R"({"cpustat": {}, "loadavg": {}})");
  testsupport::WriteFile(dir.file("router.json"), "{}");
  testsupport::WriteFile(
      dir.file("sinks.json"),
      R"({"db": {"type": "influxdb", "host": "127.0.0.1", "port": ")" + port +
          R"(", "database": "d", "organization": "o", "password": "p", "flush_delay": "1s",
                  "http_request_timeout": "1h"},
          "web": {"type": "http", "url": "http://127.0.0.1:)" + port +
          R"(/write", "timeout": "1h", "flush_delay": "1s"}})");
  testsupport::WriteFile(dir.file("config.json"), R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") +
                                                      R"(", "router": ")" + dir.file("router.json") +
                                                      R"(", "sinks": ")" + dir.file("sinks.json") + R"("})");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-config", dir.file("config.json"), "-debug", "-log", dir.file("daemon.log")},
                      dir.file("out"), dir.file("err")));
  // Both sinks have a write under way that the server holds.
  ASSERT_TRUE(srv.WaitForCount(2, std::chrono::milliseconds(20000)));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return countOf(testsupport::ReadFile(dir.file("daemon.log")), "[SinkManager] [WRITE") >= 60; }, 15s));
  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto st = p.Wait(20s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st.has_value());
  std::string out = testsupport::ReadFile(dir.file("out"));
  std::string log = testsupport::ReadFile(dir.file("daemon.log"));
  EXPECT_EQ(testsupport::ExitCode(*st), 0) << out << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  // The budget is 10 s; the watchdog would end the daemon 2 s after it.
  EXPECT_LT(took, 12s);
  EXPECT_EQ(countOf(log, "Shutdown did not finish within"), 0);
  const int written = countOf(log, "[SinkManager] [WRITE");
  int total = -1;
  auto dropped = droppedByComponent(out + log, total);
  ASSERT_GT(total, 0) << out;
  EXPECT_EQ(dropped["InfluxSink(db)"], written) << out;
  EXPECT_EQ(dropped["HttpSink(web)"], written) << out;
  int sum = 0;
  for (const auto& [c, n] : dropped) sum += n;
  EXPECT_EQ(sum, total) << out;
}
