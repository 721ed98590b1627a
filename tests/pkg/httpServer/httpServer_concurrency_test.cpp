// Connections of busy clients must be served by different pool threads at
// once: a handler that waits for another would otherwise hold it up. The
// library picks a thread by the socket's descriptor number; the server moves
// each connection to a number that picks the thread with the fewest, so as
// many clients as threads get one thread each, whatever numbers are free.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/httpServer/httpServer.h"

namespace {

// Waits in OnEnd until `want` requests have been inside at the same time.
struct Meeting {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  int want = 0;
};

class MeetExchange final : public orvhttpd::Exchange {
 public:
  explicit MeetExchange(Meeting& mt) : mt_(mt) {}
  bool OnBody(std::string_view, orvhttpd::Answer&) override { return true; }
  void OnEnd(orvhttpd::Answer& a) override {
    std::unique_lock<std::mutex> lk(mt_.m);
    ++mt_.inside;
    mt_.cv.notify_all();
    bool met = mt_.cv.wait_for(lk, std::chrono::seconds(10), [this] { return mt_.inside >= mt_.want; });
    a = met ? orvhttpd::Answer{200, "met\n", false} : orvhttpd::Answer{503, "alone\n", false};
  }

 private:
  Meeting& mt_;
};

// Sends one POST over fd and returns the status line.
std::string post(int fd) {
  const std::string req = "POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "send failed";
  std::string got;
  char buf[512];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "closed: " + got;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

TEST(HttpServerConcurrency, SimultaneousConnectionsGetAThreadEach) {
  constexpr int kClients = 4;
  Meeting mt;
  mt.want = kClients;
  orvhttpd::Options o;
  o.address = "127.0.0.1";
  o.port = "0";
  o.threads = kClients;
  auto [srv, err] = orvhttpd::Server::Start(
      o, [&mt](const orvhttpd::Request&, orvhttpd::Answer&) { return std::make_unique<MeetExchange>(mt); });
  ASSERT_FALSE(err) << err.message();

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // All sockets are made before the first connects, as separate client
  // processes would have them: the server's descriptors then follow each
  // other.
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Free numbers four apart, where the first connections land: left to the
  // numbers, two of them would share a thread.
  std::vector<int> fill;
  for (int i = 0; i < 9; ++i) fill.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ::close(fill[0]);
  ::close(fill[4]);
  ::close(fill[8]);
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  std::vector<std::string> status(kClients);
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i) ts.emplace_back([&, i] { status[i] = post(fds[i]); });
  for (auto& t : ts) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(status[i], "HTTP/1.1 200 OK") << "client " << i;
  for (int fd : fds) ::close(fd);
  for (int i : {1, 2, 3, 5, 6, 7}) ::close(fill[static_cast<size_t>(i)]);
  srv->Stop();
}

}  // namespace
