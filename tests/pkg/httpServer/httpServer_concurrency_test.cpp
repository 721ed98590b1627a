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

class MeetExchange final : public httpserver::Exchange {
 public:
  explicit MeetExchange(Meeting& mt) : mt_(mt) {}
  bool OnBody(std::string_view, httpserver::Answer&) override { return true; }
  void OnEnd(httpserver::Answer& a) override {
    std::unique_lock<std::mutex> lk(mt_.m);
    ++mt_.inside;
    mt_.cv.notify_all();
    bool met = mt_.cv.wait_for(lk, std::chrono::seconds(10), [this] { return mt_.inside >= mt_.want; });
    a = met ? httpserver::Answer{200, "met\n", false} : httpserver::Answer{503, "alone\n", false};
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
  httpserver::Options o{.address = "127.0.0.1", .port = "0", .threads = kClients};
  auto [srv, err] = httpserver::Server::Start(
      o, [&mt](const httpserver::Request&, httpserver::Answer&) { return std::make_unique<MeetExchange>(mt); });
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


// Holds every request in OnEnd until released.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
};

class GateExchange final : public httpserver::Exchange {
 public:
  explicit GateExchange(Gate& g) : g_(g) {}
  bool OnBody(std::string_view, httpserver::Answer&) override { return true; }
  void OnEnd(httpserver::Answer& a) override {
    std::unique_lock<std::mutex> lk(g_.m);
    ++g_.inside;
    g_.cv.notify_all();
    g_.cv.wait_for(lk, std::chrono::seconds(20), [this] { return g_.open; });
    a = httpserver::Answer{200, "", false};
  }

 private:
  Gate& g_;
};

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// At the cap of connections, idle ones make room for new clients while the
// acceptor, the pool threads and the handlers all run; when every
// connection has a request under way, a new one is closed at once.
TEST(HttpServerConcurrency, ConnectionsOverTheCapReplaceIdleOnesOrAreClosed) {
  // A blocked handler holds up its pool thread: as many threads as
  // connections that are held.
  constexpr size_t kCap = 2;
  Gate g;
  httpserver::Options o{.address = "127.0.0.1", .port = "0", .threads = kCap, .maxConnections = kCap};
  auto [srv, err] = httpserver::Server::Start(
      o, [&g](const httpserver::Request&, httpserver::Answer&) { return std::make_unique<GateExchange>(g); });
  ASSERT_FALSE(err) << err.message();
  {
    std::lock_guard<std::mutex> lk(g.m);
    g.open = true;
  }
  // Idle connections, far more than the cap; then posts on new ones, two
  // at once, are served.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connectTo(srv->Port()));
  // Wait until the server has cut most of them (all but the cap and those
  // it let in while earlier cuts were under way): the rest are known to it
  // and older than the clients that post.
  auto closedByServer = [&idle] {
    size_t n = 0;
    for (int fd : idle) {
      char b;
      if (::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0) ++n;
    }
    return n;
  };
  for (int i = 0; i < 1000 && closedByServer() < idle.size() - kCap - 16; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(closedByServer(), idle.size() - kCap - 16);
  std::vector<std::string> status(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      int fd = connectTo(srv->Port());
      status[static_cast<size_t>(i)] = post(fd);
      ::close(fd);
    });
  for (auto& t : ts) t.join();
  for (const auto& s : status) EXPECT_EQ(s, "HTTP/1.1 200 OK");
  for (int fd : idle) ::close(fd);

  // Every connection busy: the next one is closed without an answer.
  {
    std::lock_guard<std::mutex> lk(g.m);
    g.open = false;
    g.inside = 0;
  }
  std::vector<int> busy;
  ts.clear();
  // One after the other, each inside its handler before the next comes:
  // a connection still in its headers may be the idle one that makes room.
  bool allInside = true;
  for (size_t i = 0; i < kCap && allInside; ++i) {
    int fd = connectTo(srv->Port());
    busy.push_back(fd);
    ts.emplace_back([fd] { (void)post(fd); });
    std::unique_lock<std::mutex> lk(g.m);
    allInside = g.cv.wait_for(lk, std::chrono::seconds(10), [&g, i] { return g.inside == static_cast<int>(i + 1); });
  }
  EXPECT_TRUE(allInside);
  if (allInside) {
    int extra = connectTo(srv->Port());
    EXPECT_EQ(post(extra).rfind("closed", 0), 0u);
    ::close(extra);
  }
  {
    std::lock_guard<std::mutex> lk(g.m);
    g.open = true;
  }
  g.cv.notify_all();
  for (auto& t : ts) t.join();
  for (int fd : busy) ::close(fd);
  srv->Stop();
}

}  // namespace
