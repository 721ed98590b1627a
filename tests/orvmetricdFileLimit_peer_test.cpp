// The daemon under a small limit of open files (systemd's default soft
// limit is 1024): idle connections without end must neither keep a
// legitimate post out nor take the descriptors that the log and the
// orderly shutdown need.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testProcess.h"

using namespace std::chrono_literals;

namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of the answer to a post on a new connection; 0 when none came.
int post(int port, const std::string& body) {
  int fd = connectTo(port);
  if (fd < 0) return 0;
  std::string req = "POST /write HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
}

}  // namespace

TEST(FileLimit, IdleConnectionsBeyondTheLimitLeaveAPostServedAndShutdownOrderly) {
  testsupport::TempDir dir;
  const int port = testsupport::FreePort();
  testsupport::WriteFile(dir.file("collectors.json"), "{}");
  testsupport::WriteFile(dir.file("router.json"), "{}");
  testsupport::WriteFile(dir.file("sinks.json"),
                         R"({"out": {"type": "stdout", "output_file": ")" + dir.file("records.lp") + R"("}})");
  // No limit per address: one client may take every connection there is.
  testsupport::WriteFile(dir.file("receivers.json"),
                         R"({"in": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(port) +
                             R"(", "max_connections_per_address": 0}})");
  testsupport::WriteFile(dir.file("config.json"),
                         R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") + R"(", "router": ")" +
                             dir.file("router.json") + R"(", "sinks": ")" + dir.file("sinks.json") +
                             R"(", "receivers": ")" + dir.file("receivers.json") + R"("})");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({"prlimit", "--nofile=128:256", ORV_BINARY, "-config", dir.file("config.json"), "-debug", "-log",
                       dir.file("daemon.log")},
                      dir.file("out"), dir.file("err")));
  ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::TcpOpen(port); }, 15s))
      << testsupport::ReadFile(dir.file("daemon.log"));
  // More idle connections than the daemon has descriptors.
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    int fd = connectTo(port);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(post(port, "legit v=1\n"), 200) << testsupport::ReadFile(dir.file("daemon.log")).substr(0, 6000);
  // The connections over the cap were counted in one entry.
  EXPECT_NE(testsupport::ReadFile(dir.file("daemon.log")).find("connections open, the most allowed"), std::string::npos);
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::ReadFile(dir.file("records.lp")).find("legit") != std::string::npos; }, 10s));
  p.Signal(SIGTERM);
  auto st = p.Wait(30s);
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(st.has_value());
  const std::string log = testsupport::ReadFile(dir.file("daemon.log"));
  EXPECT_EQ(testsupport::ExitCode(*st), 0) << log;
  EXPECT_NE(testsupport::ReadFile(dir.file("out")).find("Dropped records since start: "), std::string::npos)
      << testsupport::ReadFile(dir.file("out"));
  // The soft limit was raised to the hard one, said in one line.
  EXPECT_NE(log.find("open file limit 256 (raised from 128)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log.substr(0, 3000);
}
