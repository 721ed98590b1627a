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

#include <string>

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
