/*
 * Serves the status pages over HTTP on a thread of its own, and holds the client that fetches one
 * page. Start resolves and binds the address, makes a wake-up pipe and starts the thread, where
 * serve waits on the listener and the pipe together and hands each accepted connection to answer.
 * Close writes to the pipe and joins the thread before it releases the descriptors, because the
 * thread polls them until it ends. Sockets are non-blocking on both sides, so sends and receives
 * that would block wait in waitFor against a deadline.
 */
#include "pkg/orvCore/statusServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/orvCore/status.h"

namespace orvcore {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as no limit at all; with a deadline already
// past, poll checks once and returns.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until deadline; false on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // The time left is worked out anew each round, so a signal that interrupts poll does not
    // stretch the wait.
    struct pollfd p {fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    // A hang-up or socket error counts as ready, so that the caller's next call on the socket
    // finds out what happened instead of waiting out the deadline.
    return n == 1 && (p.revents & (events | POLLHUP | POLLERR));
  }
}

// Sends first and looks at the deadline only when the socket would block. On false, part of the
// data may already have gone out.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

const char* reasonOf(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

// extraHeaders is inserted as it stands, so each header in it must bring its own line end. For
// HEAD, Content-Length still gives the size of the body left out.
std::string response(int code, std::string_view type, std::string_view body, bool head,
                     std::string_view extraHeaders = {}) {
  std::string r = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n{}Connection: "
      "close\r\n\r\n",
      code, reasonOf(code), type, body.size(), extraHeaders);
  if (!head) r.append(body);
  return r;
}

// Resolves host:port numerically or by name (for "localhost").
Error resolve(const std::string& address, bool passive, struct addrinfo** res) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return Error("status_address " + address + ": not host:port");
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The flag matters for an empty host: ":9131" then means all interfaces when binding, but
  // loopback when connecting.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  // On success the caller owns the list in res and must release it with freeaddrinfo.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, res);
  if (rc != 0) return Error("status_address " + address + ": " + ::gai_strerror(rc));
  return Error();
}

}  // namespace

// "[::1]:9131" gives host "::1" and port "9131"; ":9131" gives an empty host and is accepted. The
// outputs may have changed even when the result is false.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  size_t colon;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host.assign(address.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host.assign(address.substr(0, colon));
    // A further colon means an IPv6 address without brackets, as in "::1:80", where the port
    // cannot be told from the address.
    if (host.find(':') != std::string::npos) return false;
  }
  port.assign(address.substr(colon + 1));
  // The limit of five digits keeps std::stoi from overflowing: the most it can see is 99999, which
  // the range check then refuses.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return std::stoi(port) <= 65535;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  struct in_addr a {};
  std::string h(host);
  return ::inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The value of the request's "Authorization" header (names compare without
// case); empty when there is none.
static std::string_view authorizationOf(std::string_view req) {
  // Starting at the first line feed skips the request line; from then on pos marks the line feed
  // before the line being examined.
  size_t pos = req.find('\n');
  while (pos != std::string_view::npos && pos + 1 < req.size()) {
    std::string_view line = req.substr(pos + 1);
    const size_t end = line.find('\n');
    line = line.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    constexpr std::string_view kName = "authorization:";
    if (line.size() >= kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      line.remove_prefix(kName.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      // The first match wins. The view points into req and must not outlive it.
      return line;
    }
    // end counts from pos + 1. npos is passed on unchanged, since adding to it would wrap round to
    // a valid position.
    pos = end == std::string_view::npos ? end : pos + 1 + end;
  }
  return {};
}

// Must not be called while the thread runs: it reads credentials_ without a lock, and assigning
// over a joinable std::thread terminates the process.
Error StatusServer::Start(const std::string& address, Credentials credentials) {
  credentials_ = std::move(credentials);
  struct addrinfo* res = nullptr;
  if (Error err = resolve(address, true, &res)) return err;
  Error last("status_address " + address + ": no address to bind");
  // A name can resolve to several addresses; the first that both binds and listens is used, and
  // last keeps the reason of the latest failure.
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    orvcore::Fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!s) {
      last = Error(fmt::format("status_address {}: socket: {}", address, std::strerror(errno)));
      continue;
    }
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s.get(), 16) != 0) {
      last = Error(fmt::format("status_address {}: {}", address, std::strerror(errno)));
      continue;
    }
    // Port 0 is replaced by a real one at bind, so the number has to be read back from the socket.
    struct sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    ::getsockname(s.get(), reinterpret_cast<struct sockaddr*>(&ss), &len);
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
    listen_ = std::move(s);
    break;
  }
  ::freeaddrinfo(res);
  if (!listen_) return last;
  if (!orvcore::MakePipe(wakeRead_, wakeWrite_)) {
    listen_.reset();
    return Error("status endpoint: cannot make its wake-up pipe");
  }
  th_ = std::thread([this] { serve(); });
  return Error();
}

// Does nothing when no thread runs, so the destructor may follow an explicit call. The join can
// last as long as the answer in progress, because the pipe is looked at only between connections.
void StatusServer::Close() {
  if (!th_.joinable()) return;
  unsigned char b = 0;
  (void)!::write(wakeWrite_.get(), &b, 1);
  th_.join();
  listen_.reset();
  wakeRead_.reset();
  wakeWrite_.reset();
}

void StatusServer::serve() {
  while (true) {
    struct pollfd p[2] = {{listen_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Testing the pipe before the listener lets a stop win over waiting connections.
    if (n < 0 || p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    orvcore::Fd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (c) answer(c.get());
  }
}

void StatusServer::answer(int fd) {
  // One deadline spans the whole request rather than each recv, so sending it in small pieces buys
  // no extra time.
  const auto deadline = Clock::now() + kIoTimeout;
  std::string req;
  char buf[2048];
  while (req.find("\r\n\r\n") == std::string::npos && req.find("\n\n") == std::string::npos) {
    if (req.size() >= kMaxRequestBytes) {
      sendAll(fd, response(431, "text/plain", "request too large\n", false), deadline);
      return;
    }
    // The size check above guarantees room for at least one byte, so a result of 0 can only mean
    // that the peer closed.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxRequestBytes - req.size()), 0);
    if (n > 0) {
      req.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, deadline)) continue;
    return;  // closed early or too slow: nothing to answer
  }
  std::string_view line(req);
  line = line.substr(0, line.find_first_of("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    sendAll(fd, response(400, "text/plain", "bad request\n", false), deadline);
    return;
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Drops the query, so "/status?x=1" is served as "/status".
  path = path.substr(0, path.find('?'));
  const bool head = method == "HEAD";
  if (method != "GET" && !head) {
    sendAll(fd, response(405, "text/plain", "only GET\n", false), deadline);
    return;
  }
  // Checked before the path is looked at, so unknown paths also give 401 rather than 404.
  if (credentials_.Required() && !credentials_.Accepts(authorizationOf(req))) {
    const char* challenge = credentials_.BasicSet() ? "WWW-Authenticate: Basic realm=\"orvmetricd\"\r\n"
                                                    : "WWW-Authenticate: Bearer realm=\"orvmetricd\"\r\n";
    sendAll(fd, response(401, "text/plain", "unauthorized\n", head, challenge), deadline);
    return;
  }
  std::string out;
  if (path == "/health") {
    StatusPage h = Health();
    std::string body;
    if (h.healthy) body = "ok\n";
    for (const auto& r : h.reasons) body += r + "\n";
    out = response(h.healthy ? 200 : 503, "text/plain; charset=utf-8", body, head);
  } else if (path == "/status") {
    out = response(200, "application/json", StatusJson(), head);
  } else if (path == "/metrics") {
    out = response(200, "text/plain; version=0.0.4; charset=utf-8", StatusMetrics(), head);
  } else {
    out = response(404, "text/plain", "not found: the pages are /health, /status and /metrics\n", head);
  }
  // A page of every series runs to megabytes: it gets a second more for
  // each MiB, so that a scraper on a slower link still gets it whole.
  sendAll(fd, out, Clock::now() + kIoTimeout + std::chrono::seconds(out.size() >> 20));
}

// The timeout covers connecting, sending and reading together, but not the name lookup in resolve,
// which takes no deadline. out is written only on success.
Error FetchStatusPage(const std::string& address, std::string_view path, StatusFetch& out,
                      std::chrono::milliseconds timeout, std::string_view authorization) {
  const auto deadline = Clock::now() + timeout;
  struct addrinfo* res = nullptr;
  if (Error err = resolve(address, false, &res)) return err;
  Error last("cannot reach " + address);
  orvcore::Fd s;
  for (struct addrinfo* ai = res; ai && !s; ai = ai->ai_next) {
    orvcore::Fd c(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!c) continue;
    if (::connect(c.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS || !waitFor(c.get(), POLLOUT, deadline)) {
        last = Error(fmt::format("cannot reach {}: {}", address,
                                 errno == EINPROGRESS ? "timed out" : std::strerror(errno)));
        continue;
      }
      // Writable only says that the connection attempt is over; SO_ERROR tells how it ended, with
      // 0 for connected.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(c.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = Error(fmt::format("cannot reach {}: {}", address, std::strerror(soerr)));
        continue;
      }
    }
    s = std::move(c);
  }
  ::freeaddrinfo(res);
  if (!s) return last;
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", path, address);
  if (!authorization.empty()) fmt::format_to(std::back_inserter(req), "Authorization: {}\r\n", authorization);
  // The reply is read until the server closes, so a connection kept open would run the loop below
  // into the deadline.
  req += "Connection: close\r\n\r\n";
  if (!sendAll(s.get(), req, deadline)) return Error("cannot reach " + address + ": sending the request failed");
  std::string resp;
  char buf[8192];
  while (true) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n > 0) {
      resp.append(buf, static_cast<size_t>(n));
      if (resp.size() > (64u << 20)) return Error(address + ": answer too large");
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(s.get(), POLLIN, deadline)) continue;
    return Error(fmt::format("no answer from {} within {} ms", address, timeout.count()));
  }
  // "HTTP/1.1 " takes 9 characters and the code 3, hence the minimum of 12 and the offset of 9.
  if (!resp.starts_with("HTTP/1.") || resp.size() < 12) return Error(address + ": the answer is not HTTP");
  out.code = std::atoi(resp.c_str() + 9);
  size_t body = resp.find("\r\n\r\n");
  out.body = body == std::string::npos ? std::string() : resp.substr(body + 4);
  return Error();
}

}  // namespace orvcore
