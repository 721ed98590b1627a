#include "pkg/httpServer/httpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvLogger/orvLogger.h"

namespace orvhttpd {

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What a connection waits for, for the time limits.
enum Phase : int { kHeaders = 0, kBody = 1, kBusy = 2, kIdle = 3 };

// Per connection, from its start to its close. The phase and its clock are
// set by the connection's pool thread and read by the sweeper.
struct ConnState {
  int fd = -1;
  std::atomic<int> phase{kHeaders};
  std::atomic<int64_t> since{0};     // start of the phase
  std::atomic<int64_t> clientNs{0};  // body: time waited for the client before `since`
};

// One request, from its headers to its completion.
struct RequestCtx {
  std::unique_ptr<Exchange> ex;
  Answer answer;
  bool answered = false;
  bool stopped = false;  // OnBody said stop: the rest is read and dropped
};

// Closes a descriptor on every way out unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

struct Server::Impl {
  Options opt;
  Handler handler;
  MHD_Daemon* daemon = nullptr;
  int listenFd = -1;
  uint16_t port = 0;
  bool dual = false;
  bool quiesced = false;
  bool stopped = false;
  std::atomic<bool> closing{false};

  orv::Mutex activeM;
  std::condition_variable activeCv;
  size_t active ORV_GUARDED_BY(activeM) = 0;

  orv::Mutex connM;
  // The open connections, each with whether the sweeper has cut it.
  std::unordered_map<ConnState*, bool> conns ORV_GUARDED_BY(connM);

  orv::Mutex sweepM;
  std::condition_variable sweepCv;
  bool sweepStop ORV_GUARDED_BY(sweepM) = false;
  std::thread sweeper;

  // Our own accept loop: the library's pool would let the first worker that
  // wakes accept a series of connections, so a few busy clients would all
  // land on one thread. Handed over one by one, the library spreads them
  // over its workers. wakeFd stops the loop.
  int wakeFd = -1;
  // The library gives a connection to the pool thread its descriptor number
  // names (the number modulo the pool's size; the next thread when that one
  // is full). Left to the numbers the process happens to have free, four
  // clients could land on two threads, and sixteen on seven threads as
  // 3-3-2-2-2-2-2, so that some clients were done a quarter of the time
  // before others. The acceptor moves each connection to a number that
  // names the thread with the fewest connections (steer); connsPerThread
  // counts them, by descriptor number modulo the pool's size.
  unsigned poolSize = 1;
  std::unique_ptr<std::atomic<int>[]> connsPerThread;
  std::thread acceptor;
  std::atomic<uint64_t> acceptErrors{0};
  // Open connections allowed (from the limit of open files, less a reserve
  // that keeps the log, the sinks and the shutdown working). At the cap a
  // new connection takes the place of the one that has waited longest
  // without a request under way; with none such it is closed at once.
  size_t connCap = 0;
  std::atomic<uint64_t> overCap{0};
  int64_t overCapLoggedNs = 0;  // acceptor only

  size_t openConnections() const {
    size_t n = 0;
    for (unsigned i = 0; i < poolSize; ++i) n += static_cast<size_t>(connsPerThread[i].load(std::memory_order_relaxed));
    return n;
  }

  // Cuts the connections that have waited longest for a request (or for
  // the rest of their headers) until no more than the cap are left once the
  // cuts are done, counting `open` and `incoming` new ones. Says whether
  // room is coming: a cut, one made before and not closed yet, or a
  // connection handed to the library and not started yet (it may be idle);
  // none when every connection has a request under way.
  bool trimToCap(size_t open, size_t incoming) {
    orv::MutexLock cl(connM);
    std::vector<std::pair<int64_t, ConnState*>> idle;  // only ever at the cap
    size_t cutBefore = 0;
    for (auto& [cs, cut] : conns) {
      if (cut) {
        ++cutBefore;
        continue;
      }
      if (cs->fd < 0) continue;
      const int ph = cs->phase.load(std::memory_order_acquire);
      if (ph == kIdle || ph == kHeaders) idle.emplace_back(cs->since.load(std::memory_order_relaxed), cs);
    }
    const size_t left = open + incoming > cutBefore ? open + incoming - cutBefore : 0;
    const size_t need = std::min(left > connCap ? left - connCap : 0, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(need), idle.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < need; ++i) {
      conns[idle[i].second] = true;
      ::shutdown(idle[i].second->fd, SHUT_RDWR);
    }
    return need > 0 || cutBefore > 0 || open > conns.size();
  }

  // At the cap: whether the new connection may be served; counted and, at
  // most once a minute, logged.
  bool admitOverCap() {
    const size_t open = openConnections();
    if (open < connCap) return true;
    const bool admit = open < connCap + kCutSlack && trimToCap(open, 1);
    const uint64_t total = overCap.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t now = nowNs();
    if (overCapLoggedNs == 0 || now - overCapLoggedNs >= 60'000'000'000) {
      orvlogger::Error("httpServer: " + std::to_string(connCap) +
                       " connections open, the most allowed: the longest idle one is closed for a new one, or the new "
                       "one when none is idle (" +
                       std::to_string(total) + " times so far)");
      overCapLoggedNs = now;
    }
    return admit;
  }
  // Connections cut a moment ago stay open until the library's thread has
  // closed them: room beyond the cap for those, from the reserve. With as
  // many as that still open the acceptor waits; new clients wait in the
  // backlog meanwhile.
  static constexpr size_t kCutSlack = 16;
  bool cutsPending() const { return openConnections() >= connCap + kCutSlack; }

  static ConnState* stateOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return ci ? static_cast<ConnState*>(ci->socket_context) : nullptr;
  }

  static void setPhase(ConnState* cs, Phase p) {
    if (!cs) return;
    cs->since.store(nowNs(), std::memory_order_relaxed);
    cs->phase.store(p, std::memory_order_release);
  }

  MHD_Result queue(MHD_Connection* c, const Answer& a) {
    MHD_Response* r =
        MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    if (!a.body.empty())
      MHD_add_response_header(r, "Content-Type", a.contentType ? a.contentType : "text/plain; charset=utf-8");
    for (const auto& [k, v] : a.headers) MHD_add_response_header(r, k.c_str(), v.c_str());
    if (a.retryAfterSeconds > 0)
      MHD_add_response_header(r, "Retry-After", std::to_string(a.retryAfterSeconds).c_str());
    if (a.close || !opt.keepAlive || closing.load(std::memory_order_relaxed))
      MHD_add_response_header(r, "Connection", "close");
    MHD_Result ret = MHD_queue_response(c, static_cast<unsigned>(a.status), r);
    MHD_destroy_response(r);
    return ret;
  }

  // Field names the library keeps but reads otherwise than a proxy in front
  // may: it keeps white space before the colon in the name (so
  // "Content-Length : 5" is no length to it, and the body is read as the
  // next request), and it glues a folded continuation line onto the name
  // ("Transfer-Encoding:" CRLF " chunked" becomes a field
  // "Transfer-Encodingchunked"). A name must be a token; a framing field's
  // name with more behind it can only come from such a fold.
  static bool badFieldNames(MHD_Connection* c, Answer& a) {
    int why = 0;  // 1: not a token, 2: a folded framing field
    MHD_get_connection_values_n(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, size_t keySize, const char*, size_t) -> MHD_Result {
          int& why = *static_cast<int*>(cls);
          std::string_view k(key ? key : "", key ? keySize : 0);
          if (k.empty()) why = 1;
          for (char ch : k) {
            const auto u = static_cast<unsigned char>(ch);
            if (!(std::isalnum(u) || std::strchr("!#$%&'*+-.^_`|~", ch)) || u >= 0x80) {
              why = 1;
              break;
            }
          }
          for (std::string_view framing : {std::string_view("content-length"), std::string_view("transfer-encoding")})
            if (why == 0 && k.size() > framing.size() && strncasecmp(k.data(), framing.data(), framing.size()) == 0)
              why = 2;
          return why ? MHD_NO : MHD_YES;
        },
        &why);
    if (why == 1) a = {400, "Bad Request: white space or an invalid byte in a header name\n", true};
    else if (why == 2) a = {400, "Bad Request: folded header line\n", true};
    return why != 0;
  }

  // Framing the library accepts but a proxy in front might read otherwise:
  // a request smuggled past it must not reach the handler.
  static bool badFraming(MHD_Connection* c, Answer& a) {
    struct Seen {
      int lengths = 0;
      bool lengthBad = false, lengthsDiffer = false, te = false, teOther = false;
      std::string first;
    } s;
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
          auto& s = *static_cast<Seen*>(cls);
          std::string_view v = value ? value : "";
          if (strcasecmp(key, "Content-Length") == 0) {
            // A list ("5, 5") is several values in one header.
            size_t pos = 0;
            while (pos <= v.size()) {
              size_t comma = v.find(',', pos);
              std::string_view one = v.substr(pos, comma == std::string_view::npos ? v.npos : comma - pos);
              while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
              while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
              uint64_t n = 0;
              auto r = std::from_chars(one.data(), one.data() + one.size(), n);
              if (one.empty() || r.ec != std::errc() || r.ptr != one.data() + one.size()) s.lengthBad = true;
              if (s.lengths++ == 0) s.first = std::string(one);
              else if (one != s.first) s.lengthsDiffer = true;
              if (comma == std::string_view::npos) break;
              pos = comma + 1;
            }
          } else if (strcasecmp(key, "Transfer-Encoding") == 0) {
            s.te = true;
            if (strcasecmp(std::string(v).c_str(), "chunked") != 0) s.teOther = true;
          }
          return MHD_YES;
        },
        &s);
    if (badFieldNames(c, a)) return true;
    if (s.lengthBad) a = {400, "Bad Request: invalid Content-Length\n", true};
    else if (s.lengthsDiffer) a = {400, "Bad Request: conflicting Content-Length headers\n", true};
    else if (s.te && s.lengths > 0) a = {400, "Bad Request: Content-Length together with Transfer-Encoding\n", true};
    else if (s.teOther) a = {501, "Not Implemented: transfer coding other than chunked\n", true};
    else return false;
    return true;
  }

  MHD_Result onAccess(MHD_Connection* c, const char* url, const char* method, const char* data, size_t* size,
                      void** reqCls) {
    auto* rc = static_cast<RequestCtx*>(*reqCls);
    ConnState* cs = stateOf(c);
    if (!rc) {
      rc = new RequestCtx;
      *reqCls = rc;
      {
        orv::MutexLock lk(activeM);
        ++active;
      }
      setPhase(cs, kBusy);
      if (!badFraming(c, rc->answer)) {
        Request req(c, method ? method : "", url ? url : "");
        rc->ex = handler(req, rc->answer);
      }
      if (!rc->ex) {
        rc->answered = true;
        return queue(c, rc->answer);
      }
      if (cs) cs->clientNs.store(0, std::memory_order_relaxed);
      setPhase(cs, kBody);
      return MHD_YES;
    }
    if (rc->answered) {
      *size = 0;
      return MHD_YES;
    }
    if (rc->stopped) {
      // The library sends an answer only once the body is in: the rest is
      // read but not looked at (the body time limit bounds how long).
      if (*size > 0) {
        *size = 0;
        return MHD_YES;
      }
      rc->answered = true;
      return queue(c, rc->answer);
    }
    if (*size > 0) {
      if (cs) {
        int64_t waited = nowNs() - cs->since.load(std::memory_order_relaxed);
        cs->clientNs.fetch_add(waited, std::memory_order_relaxed);
      }
      setPhase(cs, kBusy);
      bool more = rc->ex->OnBody(std::string_view(data, *size), rc->answer);
      *size = 0;
      if (!more) rc->stopped = true;
      setPhase(cs, kBody);
      return MHD_YES;
    }
    setPhase(cs, kBusy);
    rc->ex->OnEnd(rc->answer);
    rc->answered = true;
    return queue(c, rc->answer);
  }

  void onCompleted(MHD_Connection* c, void** reqCls) {
    // The connection waits for its next request (or its end) from now on.
    setPhase(stateOf(c), kIdle);
    auto* rc = static_cast<RequestCtx*>(*reqCls);
    if (!rc) return;
    *reqCls = nullptr;
    delete rc;
    {
      orv::MutexLock lk(activeM);
      --active;
    }
    activeCv.notify_all();
  }

  void onConnection(MHD_Connection* c, void** socketCtx, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* cs = new ConnState;
      const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      cs->fd = ci ? ci->connect_fd : -1;
      cs->since.store(nowNs(), std::memory_order_relaxed);
      *socketCtx = cs;
      orv::MutexLock lk(connM);
      conns.emplace(cs, false);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* cs = static_cast<ConnState*>(*socketCtx);
      if (!cs) return;
      {
        // The library closes the socket after this returns, so the sweeper,
        // which shuts sockets down under connM, never hits a reused one.
        orv::MutexLock lk(connM);
        conns.erase(cs);
      }
      *socketCtx = nullptr;
      if (cs->fd >= 0 && connsPerThread)
        connsPerThread[static_cast<unsigned>(cs->fd) % poolSize].fetch_sub(1, std::memory_order_relaxed);
      delete cs;
    }
  }

  // Ends the accept loop and waits for it; idempotent.
  void stopAccepting() {
    if (!acceptor.joinable()) return;
    uint64_t one = 1;
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    acceptor.join();
  }

  // Accepts until wakeFd is signalled. A failure for lack of descriptors or
  // memory leaves the connection in the backlog: the loop waits a little
  // before it tries again instead of spinning on it.
  void acceptLoop() {
    uint64_t logged = 0;
    int backoffMs = 0;
    while (true) {
      pollfd p[2] = {{wakeFd, POLLIN, 0}, {listenFd, static_cast<short>(backoffMs ? 0 : POLLIN), 0}};
      int n = ::poll(p, 2, backoffMs ? backoffMs : -1);
      if (n < 0 && errno != EINTR) {
        orvlogger::Error("httpServer: poll on the listening socket:", orv::ErrnoText(errno));
        return;
      }
      if (p[0].revents) return;
      backoffMs = 0;
      if (!(p[1].revents & POLLIN)) continue;
      // Take what the backlog holds, a bounded number at a time so a stop
      // is seen soon.
      for (int i = 0; i < 64; ++i) {
        if (cutsPending()) {
          trimToCap(openConnections(), 0);
          backoffMs = 2;
          break;
        }
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          const int e = errno;
          if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) break;
          // The client gave up before it was accepted, or the network
          // failed it: that one connection is lost, not the server.
          if (e == ECONNABORTED || e == EPROTO || e == EPERM || e == ENETDOWN || e == ENOPROTOOPT ||
              e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH)
            continue;
          const uint64_t total = acceptErrors.fetch_add(1, std::memory_order_relaxed) + 1;
          // Once per episode, not per try: a node out of descriptors would
          // otherwise fill the log.
          if (logged == 0 || total - logged >= 1000) {
            orvlogger::Error("httpServer: accepting a connection: " + orv::ErrnoText(e) + " (" +
                             std::to_string(total) + " failures so far)");
            logged = total;
          }
          if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) backoffMs = 100;
          else backoffMs = 10;
          break;
        }
        if (!admitOverCap()) {
          ::close(fd);
          continue;
        }
        fd = steer(fd);
        const unsigned t = static_cast<unsigned>(fd) % poolSize;
        connsPerThread[t].fetch_add(1, std::memory_order_relaxed);
        // The library closes the socket itself when it refuses it (over a
        // connection limit), and says why through the log callback.
        if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&ss), sl) != MHD_YES)
          connsPerThread[t].fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }

  // A descriptor for the accepted connection fd whose number names the pool
  // thread with the fewest connections; fd itself when it already does, or
  // when no such number is to be had (descriptors running out).
  int steer(int fd) {
    if (poolSize <= 1 || fd < 0) return fd;
    unsigned best = 0;
    int fewest = connsPerThread[0].load(std::memory_order_relaxed);
    for (unsigned i = 1; i < poolSize; ++i) {
      const int n = connsPerThread[i].load(std::memory_order_relaxed);
      if (n < fewest) {
        fewest = n;
        best = i;
      }
    }
    const unsigned ufd = static_cast<unsigned>(fd);
    if (ufd % poolSize == best || fewest == connsPerThread[ufd % poolSize].load(std::memory_order_relaxed))
      return fd;
    // The lowest free number from one that names `best`; when that one is
    // taken, the next free may name another thread: a few more tries.
    unsigned from = ufd - ufd % poolSize + best;
    for (int tries = 0; tries < 8; ++tries) {
      const int nfd = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(from));
      if (nfd < 0) return fd;
      if (static_cast<unsigned>(nfd) % poolSize == best) {
        ::close(fd);
        return nfd;
      }
      ::close(nfd);
      from = static_cast<unsigned>(nfd) - static_cast<unsigned>(nfd) % poolSize + best;
      if (from <= static_cast<unsigned>(nfd)) from += poolSize;
    }
    return fd;
  }

  // Cuts connections whose client takes too long over its headers or body.
  void sweep() {
    const int64_t hdr = opt.headerTimeout.count(), body = opt.bodyTimeout.count();
    int64_t shortest = std::min(hdr > 0 ? hdr : INT64_MAX, body > 0 ? body : INT64_MAX);
    auto period = std::chrono::nanoseconds(std::clamp<int64_t>(shortest / 4, 20'000'000, 1'000'000'000));
    orv::UniqueLock lk(sweepM);
    while (!sweepCv.wait_for(lk.native(), period, [this]() ORV_REQUIRES(sweepM) { return sweepStop; })) {
      const int64_t now = nowNs();
      orv::MutexLock cl(connM);
      for (auto& [cs, cut] : conns) {
        if (cut || cs->fd < 0) continue;
        const int ph = cs->phase.load(std::memory_order_acquire);
        const int64_t in = now - cs->since.load(std::memory_order_relaxed);
        bool late = (ph == kHeaders && hdr > 0 && in > hdr) ||
                    (ph == kBody && body > 0 && cs->clientNs.load(std::memory_order_relaxed) + in > body);
        if (late) {
          cut = true;
          ::shutdown(cs->fd, SHUT_RDWR);
        }
      }
    }
  }
};

namespace {

MHD_Result accessCb(void* cls, MHD_Connection* c, const char* url, const char* method, const char* /*version*/,
                    const char* data, size_t* size, void** reqCls) {
  return static_cast<Server::Impl*>(cls)->onAccess(c, url, method, data, size, reqCls);
}

void completedCb(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode) {
  static_cast<Server::Impl*>(cls)->onCompleted(c, reqCls);
}

void connectionCb(void* cls, MHD_Connection* c, void** socketCtx, MHD_ConnectionNotificationCode code) {
  static_cast<Server::Impl*>(cls)->onConnection(c, socketCtx, code);
}

// The request line is in: a kept-alive connection's next request starts.
void* uriCb(void* /*cls*/, const char* /*uri*/, MHD_Connection* c) {
  ConnState* cs = Server::Impl::stateOf(c);
  if (cs && cs->phase.load(std::memory_order_relaxed) == kIdle) Server::Impl::setPhase(cs, kHeaders);
  return nullptr;
}

void logCb(void* /*cls*/, const char* fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::string_view m(buf);
  while (!m.empty() && m.back() == '\n') m.remove_suffix(1);
  orvlogger::Debug("httpServer:", m);
}

// Binds and listens; an empty address takes every interface of both
// families through one IPv6 socket, or IPv4 alone where IPv6 is off.
int bindListen(const Options& o, bool& dual, std::string& why) {
  dual = false;
  auto finish = [&why](FdGuard& g) -> int {
    if (::listen(g.fd, SOMAXCONN) != 0) {
      why = "listen: " + orv::ErrnoText(errno);
      return -1;
    }
    return g.release();
  };
  auto open = [&why](int family) -> int {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      why = "socket: " + orv::ErrnoText(errno);
      return -1;
    }
    int one = 1;
    // Only SO_REUSEADDR: with SO_REUSEPORT a second server on a port in use
    // would bind silently and share its traffic.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return fd;
  };
  if (o.address.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int gai = getaddrinfo(nullptr, o.port.c_str(), &hints, &res);
    if (gai != 0) {
      why = gai_strerror(gai);
      return -1;
    }
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port);
    freeaddrinfo(res);
    FdGuard g{open(AF_INET6)};
    if (g.fd >= 0) {
      int zero = 0;
      setsockopt(g.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      if (::bind(g.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        dual = true;
        return finish(g);
      }
      why = "bind: " + orv::ErrnoText(errno);
      if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) return -1;
    } else if (errno != EAFNOSUPPORT) {
      return -1;
    }
    FdGuard g4{open(AF_INET)};
    if (g4.fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(g4.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      why = "bind: " + orv::ErrnoText(errno);
      return -1;
    }
    return finish(g4);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(o.address.c_str(), o.port.c_str(), &hints, &res);
  if (gai != 0) {
    why = gai_strerror(gai);
    return -1;
  }
  int out = -1;
  for (addrinfo* a = res; a && out < 0; a = a->ai_next) {
    FdGuard g{open(a->ai_family)};
    if (g.fd < 0) continue;
    if (a->ai_family == AF_INET6) {
      int one = 1;
      setsockopt(g.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (::bind(g.fd, a->ai_addr, a->ai_addrlen) != 0) {
      why = "bind: " + orv::ErrnoText(errno);
      continue;
    }
    out = finish(g);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

size_t ConnectionCap(size_t openFiles) {
  const size_t reserve = std::max<size_t>(kFileReserve, openFiles / 8);
  return openFiles > reserve + 16 ? openFiles - reserve : 16;
}

std::optional<std::string_view> Request::Header(const char* name) const {
  const char* v = MHD_lookup_connection_value(c_, MHD_HEADER_KIND, name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

std::optional<std::string_view> Request::Query(const char* name) const {
  const char* v = MHD_lookup_connection_value(c_, MHD_GET_ARGUMENT_KIND, name);
  if (!v) {
    // A parameter without "=" has no value but is present.
    struct Find {
      const char* name;
      bool found = false;
    } f{name};
    MHD_get_connection_values(
        c_, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char*) -> MHD_Result {
          auto& f = *static_cast<Find*>(cls);
          if (key && strcmp(key, f.name) == 0) f.found = true;
          return MHD_YES;
        },
        &f);
    if (!f.found) return std::nullopt;
    return std::string_view();
  }
  return std::string_view(v);
}

std::string Request::Peer() const {
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(c_, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!ci || !ci->client_addr) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  const sockaddr* sa = ci->client_addr;
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, host, sizeof host);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, host, sizeof host);
  return host;
}

std::pair<std::unique_ptr<Server>, orv::Error> Server::Start(const Options& o, Handler h) {
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.opt = o;
  im.handler = std::move(h);
  const std::string where = "listen tcp " + o.address + ":" + o.port + ": ";
  std::string why;
  FdGuard lfd{bindListen(o, im.dual, why)};
  if (lfd.fd < 0) return {nullptr, orv::Error(where + why)};
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (getsockname(lfd.fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0)
    im.port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);

  unsigned threads = o.threads;
  // Half the processors: the router, the sink manager and the sinks are
  // single threads that need a processor each whenever records flow, and
  // workers beyond that only wait for the queue. At most four: four decode
  // faster than the router takes records, and with seven, 16 clients got no
  // more through while the workers spent a fifth more per record on
  // contention for the queue and the record pool.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  // Room for as many connections as descriptors allow, less a reserve for
  // the rest of the daemon: its log, sinks, commands and shutdown must never
  // find the descriptors gone. The library's own limit sits above ours, by
  // the connections that are cut but not closed yet.
  rlimit rl{};
  size_t files = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
    files = rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : static_cast<size_t>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  im.connCap = o.maxConnections > 0 ? o.maxConnections : ConnectionCap(files);
  const auto maxConns = static_cast<unsigned>(im.connCap + 2 * Impl::kCutSlack);
  unsigned idleSec = 0;
  if (o.idleTimeout.count() > 0)
    idleSec = static_cast<unsigned>(std::min<int64_t>((o.idleTimeout.count() + 999999999) / 1000000000, 1 << 30));

  im.poolSize = threads;
  im.connsPerThread = std::make_unique<std::atomic<int>[]>(threads);
  std::vector<MHD_OptionItem> opts;
  if (threads > 1) opts.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(threads), nullptr});
  opts.push_back({MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(idleSec), nullptr});
  opts.push_back({MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(maxConns), nullptr});
  if (o.perAddressLimit > 0)
    opts.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(o.perAddressLimit), nullptr});
  opts.push_back({MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(o.readBuffer), nullptr});
  opts.push_back({MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&completedCb), &im});
  opts.push_back({MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&connectionCb), &im});
  opts.push_back({MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&uriCb), &im});
  opts.push_back({MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&logCb), &im});
  opts.push_back({MHD_OPTION_END, 0, nullptr});

  FdGuard wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return {nullptr, orv::Error(where + "eventfd: " + orv::ErrnoText(errno))};
  // The library gets connections from acceptLoop only.
  const unsigned flags =
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_TURBO | MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET;
  im.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &accessCb, &im, MHD_OPTION_ARRAY, opts.data(),
                               MHD_OPTION_END);
  if (!im.daemon) return {nullptr, orv::Error(where + "the HTTP server could not be started")};
  im.listenFd = lfd.release();
  im.wakeFd = wake.release();
  im.acceptor = std::thread([&im] { im.acceptLoop(); });
  if (o.headerTimeout.count() > 0 || o.bodyTimeout.count() > 0) im.sweeper = std::thread([&im] { im.sweep(); });
  return {std::move(s), orv::Error()};
}

Server::~Server() { Stop(); }

uint16_t Server::Port() const { return impl_->port; }
bool Server::DualStack() const { return impl_->dual; }

void Server::Quiesce() {
  Impl& im = *impl_;
  im.closing.store(true);
  if (im.quiesced || im.stopped || !im.daemon) return;
  im.stopAccepting();
  im.quiesced = true;
}

bool Server::WaitIdle(orv::Duration d) {
  Impl& im = *impl_;
  orv::UniqueLock lk(im.activeM);
  return im.activeCv.wait_for(lk.native(), d, [&im]() ORV_REQUIRES(im.activeM) { return im.active == 0; });
}

void Server::Stop() {
  if (!impl_) return;
  Impl& im = *impl_;
  if (im.stopped) return;
  im.stopped = true;
  im.closing.store(true);
  if (im.sweeper.joinable()) {
    {
      orv::MutexLock lk(im.sweepM);
      im.sweepStop = true;
    }
    im.sweepCv.notify_all();
    im.sweeper.join();
  }
  im.stopAccepting();
  if (im.daemon) MHD_stop_daemon(im.daemon);
  im.daemon = nullptr;
  // Closed only now: clients that connect while the server is quiesced wait
  // in the backlog and are refused here, as they would be by a server
  // that is gone.
  if (im.listenFd >= 0) ::close(im.listenFd);
  im.listenFd = -1;
  if (im.wakeFd >= 0) ::close(im.wakeFd);
  im.wakeFd = -1;
}

}  // namespace orvhttpd
