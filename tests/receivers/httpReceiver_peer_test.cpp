// HTTP receiver behaviour that takes wall-clock time: the idle limit of
// kept-alive connections and the limits on slow clients, seen from raw
// sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include <thread>
#include <vector>

#include "pkg/orvMetric/metricChan.h"
#include "receivers/httpReceiver.h"
#include "receivers/httpTestClient.h"
#include "support/testProcess.h"
#include "support/configEntry.h"

namespace {

using testsupport::FreePort;
using testsupport::TcpOpen;
using testsupport::WaitFor;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// Sends one POST and reads its answer; true on "200".
bool postOnce(int fd) {
  std::string body = "m v=1\n";
  std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.rfind("HTTP/1.1 200", 0) == 0;
}

// Milliseconds until the server closes the idle connection, or -1 if it
// stays open for limitMs.
long msUntilClosed(int fd, int limitMs) {
  auto t0 = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, limitMs) <= 0) return -1;
  char c;
  if (::recv(fd, &c, 1, 0) != 0) return -1;
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

TEST(HttpReceiverIdle, IdleKeptAliveConnectionIsClosedAfterTheIdleTimeout) {
  struct Case {
    std::string extra;
    long minMs, maxMs;  // -1: stays open
  } cases[] = {
      {R"("idle_timeout":"1s")", 900, 3000},
      {R"("idle_timeout":"0s")", -1, -1},
  };
  for (const auto& c : cases) {
    int port = FreePort();
    auto q = orvmetric::MakeMetricChan(100);
    auto [r, err] = receivers::NewHttpReceiver(
        "idle", support::Entry(R"({"type":"http","address":"127.0.0.1","port":")" + std::to_string(port) + "\"," + c.extra + "}"));
    ASSERT_TRUE(r) << err.message();
    r->SetSink(q);
    (void)r->Start();
    ASSERT_TRUE(WaitFor([&] { return TcpOpen(port); }, std::chrono::seconds(5), std::chrono::milliseconds(5)));
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(postOnce(fd));
    ASSERT_TRUE(postOnce(fd));  // the same connection serves a second request
    long ms = msUntilClosed(fd, 2500);
    if (c.minMs < 0) {
      EXPECT_EQ(ms, -1) << c.extra;
    } else {
      EXPECT_GE(ms, c.minMs) << c.extra;
      EXPECT_LE(ms, c.maxMs) << c.extra;
    }
    ::close(fd);
    r->Close();
  }
}

// Clients that trickle their headers or stall in their body hold no
// thread and are cut after the time limits; the per-address limit keeps
// one host from taking every connection; posts from elsewhere go through.
TEST(HttpReceiverSlowClients, TricklingConnectionsAreCutAndDoNotBlockOtherClients) {
  httptest::Running r(R"("header_timeout":"1s","body_timeout":"1s")");
  std::vector<int> slow;
  for (int i = 0; i < 600; ++i) {
    int fd = httptest::Connect(r.port());
    if (fd < 0) continue;
    const char part[] = "POST / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    ::send(fd, part, sizeof part - 1, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  ASSERT_EQ(slow.size(), 600u);
  int stalled = httptest::Connect(r.port());
  ASSERT_GE(stalled, 0);
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nm v=1\n";
  ::send(stalled, head.data(), head.size(), MSG_NOSIGNAL);
  slow.push_back(stalled);
  // A kept-alive connection (from another address: this one is at its
  // limit) whose second request trickles.
  int kept = httptest::Connect(r.port(), "127.0.0.3");
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(postOnce(kept));
  const char again[] = "POST / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  ::send(kept, again, sizeof again - 1, MSG_NOSIGNAL);
  slow.push_back(kept);

  httptest::Client other;
  for (int i = 0; i < 3; ++i) {
    auto rep = other.Do("POST", r.url(), "legit v=1\n", "", "", false, {}, "127.0.0.2");
    EXPECT_EQ(rep.status, 200) << rep.body;
  }
  // Every slow connection is closed by the server, within a bounded wait.
  size_t closed = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::vector<bool> done(slow.size(), false);
  while (closed < slow.size() && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (done[i]) continue;
      pollfd p{slow[i], POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) continue;
      char buf[512];
      ssize_t n = ::recv(slow[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        done[i] = true;
        ++closed;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(closed, slow.size());
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(r.drain().size(), 4u);
}

}  // namespace
