#include "pkg/httpServer/httpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/httpServer/connectionTable.h"
#include "pkg/httpServer/listenSocket.h"
#include "pkg/httpServer/requestFraming.h"
#include "pkg/orvCore/posix.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvLogger/orvLogger.h"

namespace httpserver {

namespace {

// One request, from its headers to its completion.
struct RequestCtx {
  std::unique_ptr<Exchange> ex;
  Answer answer;
  bool answered = false;
  bool stopped = false;  // OnBody said stop: the rest is read and dropped
};

}  // namespace

struct Server::Impl {
  Options opt;
  Handler handler;
  MHD_Daemon* daemon = nullptr;
  orvcore::Fd listenFd;
  uint16_t port = 0;
  bool dual = false;
  bool quiesced = false;
  bool stopped = false;
  std::atomic<bool> closing{false};

  orvcore::Mutex activeM;
  std::condition_variable activeCv;
  size_t active ORV_GUARDED_BY(activeM) = 0;

  // Our own accept loop: the library's pool would let the first worker that
  // wakes accept a series of connections, so a few busy clients would all
  // land on one thread. Handed over one by one, the library spreads them
  // over its workers. wakeFd stops the loop.
  orvcore::Fd wakeFd;
  std::thread acceptor;
  std::atomic<uint64_t> acceptErrors{0};
  std::unique_ptr<ConnectionTable> table;

  static ConnState* stateOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return ci ? static_cast<ConnState*>(ci->socket_context) : nullptr;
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

  MHD_Result onAccess(MHD_Connection* c, const char* url, const char* method, const char* data, size_t* size,
                      void** reqCls) {
    auto* rc = static_cast<RequestCtx*>(*reqCls);
    ConnState* cs = stateOf(c);
    if (!rc) {
      rc = new RequestCtx;
      *reqCls = rc;
      {
        orvcore::MutexLock lk(activeM);
        ++active;
      }
      SetPhase(cs, kBusy);
      if (!RefuseFraming(c, opt.readBuffer, rc->answer)) {
        Request req(c, method ? method : "", url ? url : "");
        rc->ex = handler(req, rc->answer);
      }
      if (!rc->ex) {
        rc->answered = true;
        return queue(c, rc->answer);
      }
      if (cs) cs->clientNs.store(0, std::memory_order_relaxed);
      SetPhase(cs, kBody);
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
        int64_t waited = NowNs() - cs->since.load(std::memory_order_relaxed);
        cs->clientNs.fetch_add(waited, std::memory_order_relaxed);
      }
      SetPhase(cs, kBusy);
      bool more = rc->ex->OnBody(std::string_view(data, *size), rc->answer);
      *size = 0;
      if (!more) rc->stopped = true;
      SetPhase(cs, kBody);
      return MHD_YES;
    }
    SetPhase(cs, kBusy);
    rc->ex->OnEnd(rc->answer);
    rc->answered = true;
    return queue(c, rc->answer);
  }

  void onCompleted(MHD_Connection* c, void** reqCls) {
    // The connection waits for its next request (or its end) from now on.
    SetPhase(stateOf(c), kIdle);
    auto* rc = static_cast<RequestCtx*>(*reqCls);
    if (!rc) return;
    *reqCls = nullptr;
    delete rc;
    {
      orvcore::MutexLock lk(activeM);
      --active;
    }
    activeCv.notify_all();
  }

  void onConnection(MHD_Connection* c, void** socketCtx, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      *socketCtx = table->Opened(ci ? ci->connect_fd : -1);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      table->Closed(static_cast<ConnState*>(*socketCtx));
      *socketCtx = nullptr;
    }
  }

  // Ends the accept loop and waits for it; idempotent.
  void stopAccepting() {
    if (!acceptor.joinable()) return;
    uint64_t one = 1;
    while (::write(wakeFd.get(), &one, sizeof one) < 0 && errno == EINTR) {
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
      pollfd p[2] = {{wakeFd.get(), POLLIN, 0}, {listenFd.get(), static_cast<short>(backoffMs ? 0 : POLLIN), 0}};
      int n = ::poll(p, 2, backoffMs ? backoffMs : -1);
      if (n < 0 && errno != EINTR) {
        orvlogger::Error("httpServer: poll on the listening socket:", orvcore::ErrnoText(errno));
        return;
      }
      if (p[0].revents) return;
      backoffMs = 0;
      if (!(p[1].revents & POLLIN)) continue;
      // Take what the backlog holds, a bounded number at a time so a stop
      // is seen soon.
      for (int i = 0; i < 64; ++i) {
        if (table->CutsPending()) {
          table->TrimPending();
          backoffMs = 2;
          break;
        }
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        int fd = ::accept4(listenFd.get(), reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
            orvlogger::Error("httpServer: accepting a connection: " + orvcore::ErrnoText(e) + " (" +
                             std::to_string(total) + " failures so far)");
            logged = total;
          }
          if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) backoffMs = 100;
          else backoffMs = 10;
          break;
        }
        if (!table->AdmitOverCap()) {
          ::close(fd);
          continue;
        }
        fd = table->Steer(fd);
        table->Handed(fd);
        // The library closes the socket itself when it refuses it (over a
        // connection limit), and says why through the log callback.
        if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&ss), sl) != MHD_YES)
          table->NotTaken(fd);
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
  if (cs && cs->phase.load(std::memory_order_relaxed) == kIdle) SetPhase(cs, kHeaders);
  return nullptr;
}

void logCb(void* /*cls*/, const char* fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::string_view m(buf);
  while (!m.empty() && m.back() == '\n') m.remove_suffix(1);
  orvlogger::Debug("httpServer:", m);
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

std::pair<std::unique_ptr<Server>, orvcore::Error> Server::Start(const Options& o, Handler h) {
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.opt = o;
  im.handler = std::move(h);
  const std::string where = "listen tcp " + o.address + ":" + o.port + ": ";
  std::string why;
  orvcore::Fd lfd = BindListen(o, im.dual, why);
  if (!lfd) return {nullptr, orvcore::Error(where + why)};
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&ss), &sl) == 0)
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
  const size_t cap = o.maxConnections > 0 ? o.maxConnections : ConnectionCap(files);
  const auto maxConns = static_cast<unsigned>(cap + 2 * ConnectionTable::kCutSlack);
  unsigned idleSec = 0;
  if (o.idleTimeout.count() > 0)
    idleSec = static_cast<unsigned>(std::min<int64_t>((o.idleTimeout.count() + 999999999) / 1000000000, 1 << 30));

  im.table = std::make_unique<ConnectionTable>(threads, cap, o.headerTimeout, o.bodyTimeout);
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

  orvcore::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return {nullptr, orvcore::Error(where + "eventfd: " + orvcore::ErrnoText(errno))};
  // The library gets connections from acceptLoop only.
  const unsigned flags =
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_TURBO | MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET;
  im.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &accessCb, &im, MHD_OPTION_ARRAY, opts.data(),
                               MHD_OPTION_END);
  if (!im.daemon) return {nullptr, orvcore::Error(where + "the HTTP server could not be started")};
  im.listenFd = std::move(lfd);
  im.wakeFd = std::move(wake);
  im.acceptor = std::thread([&im] { im.acceptLoop(); });
  im.table->StartSweeper();
  return {std::move(s), orvcore::Error()};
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

bool Server::WaitIdle(orvcore::Duration d) {
  Impl& im = *impl_;
  orvcore::UniqueLock lk(im.activeM);
  return im.activeCv.wait_for(lk.native(), d, [&im]() ORV_REQUIRES(im.activeM) { return im.active == 0; });
}

void Server::Stop() {
  if (!impl_) return;
  Impl& im = *impl_;
  if (im.stopped) return;
  im.stopped = true;
  im.closing.store(true);
  if (im.table) im.table->StopSweeper();
  im.stopAccepting();
  if (im.daemon) MHD_stop_daemon(im.daemon);
  im.daemon = nullptr;
  // Closed only now: clients that connect while the server is quiesced wait
  // in the backlog and are refused here, as they would be by a server
  // that is gone.
  im.listenFd.reset();
  im.wakeFd.reset();
}

}  // namespace httpserver
