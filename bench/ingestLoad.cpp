// Load generator for the ingest comparison (bench/compare/ingest.sh): N
// clients, each on one kept-alive connection, post bodies of line protocol
// one after the other and wait for each answer. Plain sockets, bodies built
// before the clock starts, so the generator itself costs little.
//
//   orv_ingest_load HOST PORT PATH CLIENTS POSTS_PER_CLIENT LINES_PER_POST [ms-unique]
//
// The bodies repeat (a few per client, built before the clock starts), so
// one series gets the same time stamps again and again. With "ms-unique"
// every sample of a series gets a millisecond of its own instead (the time
// stamps are rewritten in place before each post): a remote-write store
// keeps one sample per series and millisecond, so repeated time stamps
// would count as duplicates there.
//
// Prints one line: "posts=<ok> failed=<n> records=<n> first_done=<s>
// seconds=<s>": when the first client had all its answers, and when the last
// had (a server that serves its connections unequally finishes some clients
// early); delivery further on is for the caller to confirm. Exit code 1
// when any post failed.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int connectTo(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one answer; its status, or 0 when the connection broke.
int readAnswer(int fd, std::string& buf) {
  size_t hdrEnd;
  char tmp[4096];
  while ((hdrEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
  int status = buf.size() > 12 ? std::atoi(buf.c_str() + 9) : 0;
  size_t len = 0;
  for (const char* key : {"Content-Length:", "content-length:"}) {
    size_t p = buf.find(key);
    if (p != std::string::npos && p < hdrEnd) len = std::strtoul(buf.c_str() + p + std::strlen(key), nullptr, 10);
  }
  while (buf.size() < hdrEnd + 4 + len) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
  buf.erase(0, hdrEnd + 4 + len);
  return status;
}

// Lines of the kind nodes send: a few tags, one field, current time stamps
// (victoria-metrics drops points outside its retention).
// offsets: where each line's 19-digit time stamp starts.
std::string body(int client, int post, int lines, int64_t now, std::vector<size_t>* offsets) {
  static const char* names[] = {"cpu_user", "cpu_system", "cpu_idle", "mem_used", "net_bytes_in"};
  std::string b;
  b.reserve(static_cast<size_t>(lines) * 96);
  char line[192];
  for (int i = 0; i < lines; ++i) {
    int n = std::snprintf(line, sizeof line, "%s,hostname=node%04d,type=hwthread,type-id=%d value=%d.5 %lld\n",
                          names[i % 5], client, (i / 5) % 256, (post * lines + i) % 100000,
                          static_cast<long long>(now + i));
    if (offsets) offsets->push_back(b.size() + static_cast<size_t>(n) - 20);
    b.append(line, static_cast<size_t>(n));
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && !(argc == 8 && std::strcmp(argv[7], "ms-unique") == 0)) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH CLIENTS POSTS_PER_CLIENT LINES_PER_POST [ms-unique]\n", argv[0]);
    return 2;
  }
  const bool msUnique = argc == 8;
  const char* host = argv[1];
  const char* port = argv[2];
  const std::string path = argv[3];
  const int clients = std::atoi(argv[4]), posts = std::atoi(argv[5]), lines = std::atoi(argv[6]);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A few different bodies per client, each a whole request.
  constexpr int kVariants = 4;
  std::vector<std::vector<std::string>> requests(static_cast<size_t>(clients));
  std::vector<std::vector<std::vector<size_t>>> stampAt(static_cast<size_t>(clients));
  for (int c = 0; c < clients; ++c)
    for (int v = 0; v < kVariants; ++v) {
      std::vector<size_t> offsets;
      std::string b = body(c, v, lines, now, &offsets);
      std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + host +
                         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n";
      for (auto& o : offsets) o += head.size();
      requests[static_cast<size_t>(c)].push_back(head + b);
      stampAt[static_cast<size_t>(c)].push_back(std::move(offsets));
    }
  // ms-unique: a series recurs every kSeries lines of a client; its k-th
  // sample of the run is k ms after the start, going back from now so that
  // no store takes it for a point in the future.
  constexpr int kSeries = 5 * 256;
  const int64_t startMs = now / 1000000 - static_cast<int64_t>(posts) * ((lines + kSeries - 1) / kSeries) - 1000;
  std::vector<int> fds;
  for (int c = 0; c < clients; ++c) {
    int fd = connectTo(host, port);
    if (fd < 0) {
      std::fprintf(stderr, "cannot connect to %s:%s\n", host, port);
      return 1;
    }
    fds.push_back(fd);
  }
  std::atomic<long> ok{0}, failed{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  std::vector<double> doneAt(static_cast<size_t>(clients));
  for (int c = 0; c < clients; ++c)
    ts.emplace_back([&, c] {
      std::string buf;
      int fd = fds[static_cast<size_t>(c)];
      for (int p = 0; p < posts; ++p) {
        std::string& rq = requests[static_cast<size_t>(c)][static_cast<size_t>(p % kVariants)];
        if (msUnique) {
          const auto& at = stampAt[static_cast<size_t>(c)][static_cast<size_t>(p % kVariants)];
          // A series' occurrence: perPost in each post before, i / kSeries in this one.
          const int64_t perPost = (lines + kSeries - 1) / kSeries;
          for (int i = 0; i < lines; ++i) {
            const int64_t k = static_cast<int64_t>(p) * perPost + i / kSeries;
            int64_t ns = (startMs + k) * 1000000 + i % 1000;
            for (int d = 18; d >= 0; --d, ns /= 10) rq[at[static_cast<size_t>(i)] + static_cast<size_t>(d)] = char('0' + ns % 10);
          }
        }
        int st = sendAll(fd, rq) ? readAnswer(fd, buf) : 0;
        if (st >= 200 && st < 300) {
          ++ok;
        } else {
          ++failed;
          if (st == 0) return;  // the connection is gone
        }
      }
      doneAt[static_cast<size_t>(c)] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int fd : fds) ::close(fd);
  const double first = *std::min_element(doneAt.begin(), doneAt.end());
  std::printf("posts=%ld failed=%ld records=%ld first_done=%.3f seconds=%.3f\n", ok.load(), failed.load(),
              ok.load() * lines, first, secs);
  return failed.load() ? 1 : 0;
}
