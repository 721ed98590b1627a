#include "receivers/httpReceiver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <set>
#include <mutex>
#include <thread>

#include "pkg/lineprotocol/decoder.h"
#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvCore/jsonConfig.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/orvMetric.h"

namespace receivers {

namespace {

// Serves every connection on a thread of its own, as the server handles
// each request on its own thread. A fixed pool would let a few idle
// kept-alive connections (they stay for up to the idle timeout) starve every
// other client; this one grows on demand, reuses idle threads and lets
// surplus ones end after a while.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t maxThreads) : max_(maxThreads) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lk(m_);
    if (shutdown_) return;
    jobs_.push_back(std::move(fn));
    if (idle_ >= jobs_.size() || threads_.size() - finished_.size() >= max_) {
      lk.unlock();
      cv_.notify_one();
      return;
    }
    reap();
    threads_.emplace_back();
    auto it = std::prev(threads_.end());
    *it = std::thread([this, it] { worker(it); });
  }

  void shutdown() override {
    std::list<std::thread> all;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (shutdown_ && threads_.empty()) return;
      shutdown_ = true;
    }
    cv_.notify_all();
    // Workers finish the connections under way (the server has stopped
    // listening, so those end after their current request) and then leave.
    {
      std::unique_lock<std::mutex> lk(m_);
      cv_.wait(lk, [this] { return finished_.size() == threads_.size(); });
      all.splice(all.end(), threads_);
      finished_.clear();
    }
    for (auto& t : all)
      if (t.joinable()) t.join();
  }

 private:
  using Iter = std::list<std::thread>::iterator;

  void worker(Iter self) {
    std::unique_lock<std::mutex> lk(m_);
    while (true) {
      if (jobs_.empty()) {
        if (shutdown_) break;
        ++idle_;
        bool got = cv_.wait_for(lk, kIdleExit, [this] { return shutdown_ || !jobs_.empty(); });
        --idle_;
        if (!got) break;  // idle for long: let this thread go
        continue;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
    finished_.push_back(self);
    cv_.notify_all();
  }

  // Joins threads that have left their loop. Called with m_ held; a
  // finished thread no longer touches m_ after it pushed itself.
  void reap() {
    for (Iter it : finished_) {
      if (it->joinable()) it->join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  static constexpr std::chrono::seconds kIdleExit{30};

  const size_t max_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by m_
  std::list<std::thread> threads_;          // guarded by m_
  std::vector<Iter> finished_;              // guarded by m_
  size_t idle_ = 0;                         // guarded by m_
  bool shutdown_ = false;                   // guarded by m_
};

// Decodes standard base64 (with padding); false on anything else.
bool decodeBase64(std::string_view in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        if (i + 4 != in.size() || j < 2) return false;
        v[j] = 0;
        ++pad;
      } else {
        if (pad) return false;
        v[j] = val(c);
        if (v[j] < 0) return false;
      }
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return true;
}

std::string encodeBase64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? tbl[n & 63] : '=';
  }
  return out;
}

// Compares without an early exit, so the time taken does not tell how much
// of a guessed secret was right.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// The credentials of an "Authorization: Basic ..." header.
bool basicAuth(const httplib::Request& req, std::string& user, std::string& pass) {
  if (!req.has_header("Authorization")) return false;
  std::string h = req.get_header_value("Authorization");
  constexpr std::string_view prefix = "Basic ";
  if (h.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(h[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  std::string decoded;
  if (!decodeBase64(std::string_view(h).substr(prefix.size()), decoded)) return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  pass = decoded.substr(colon + 1);
  return true;
}

// The longest line accepted; longer ones end the request. Without a bound a
// client sending one endless line would grow the buffer without limit.
constexpr size_t kMaxLineBytes = 4 * 1024 * 1024;

int64_t countLines(std::string_view text) {
  int64_t n = 0;
  for (char c : text) n += (c == '\n');
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

// The line number of a decoder message "at line %d:%d: ..."; 0 if none.
int64_t errorLine(const orv::Error& err) {
  const std::string& m = err.message();
  constexpr std::string_view prefix = "at line ";
  if (m.compare(0, prefix.size(), prefix) != 0) return 0;
  int64_t line = 0;
  auto [ptr, ec] = std::from_chars(m.data() + prefix.size(), m.data() + m.size(), line);
  return ec == std::errc() ? line : 0;
}

// Offset of the start of line n (from 1) in text.
size_t lineStart(std::string_view text, int64_t n) {
  size_t pos = 0;
  for (int64_t i = 1; i < n; ++i) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.size();
    pos = nl + 1;
  }
  return pos;
}

// The decoder counts lines from the start of the text it was given; the
// body is decoded in batches, so its messages are shifted to body lines.
std::string shiftLines(const orv::Error& err, int64_t offset) {
  const std::string& m = err.message();
  constexpr std::string_view prefix = "at line ";
  if (offset == 0 || m.compare(0, prefix.size(), prefix) != 0) return m;
  size_t p = prefix.size();
  int64_t line = 0;
  auto [ptr, ec] = std::from_chars(m.data() + p, m.data() + m.size(), line);
  if (ec != std::errc()) return m;
  return std::string(prefix) + std::to_string(line + offset) + std::string(ptr, m.data() + m.size());
}

void refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  std::string body(text);
  body += '\n';
  res.set_content(body, "text/plain; charset=utf-8");
}

}  // namespace

// The server keeps its per-connection entry point private. A pointer to it
// is taken through an explicit instantiation, where access is not checked;
// Listener below needs it to hand each connection to RequestServer.
using ProcessFn = bool (httplib::Server::*)(socket_t);
ProcessFn processConnection();
template <ProcessFn F>
struct ProcessAccess {
  friend ProcessFn processConnection() { return F; }
};
template struct ProcessAccess<&httplib::Server::process_and_close_socket>;

// Serves the requests of the connections handed to it; it never listens.
class RequestServer final : public httplib::Server {
 public:
  // The request loop of a connection runs while this is set.
  void SetServing(bool on) { svr_sock_ = on ? 0 : INVALID_SOCKET; }
  bool Process(socket_t sock) { return (this->*processConnection())(sock); }
};

// Listens and accepts, and keeps its own descriptor of every connection
// while it is served, so that Close can end the idle ones at once: the
// library waits for each kept-alive connection to end by itself, which an
// idle one does only at the idle timeout (minutes). The handler gets a
// duplicate, which it closes; ours stays valid until the handler is done, so
// a shutdown through it can never hit a descriptor reused meanwhile.
class Listener final : public httplib::Server {
 public:
  explicit Listener(RequestServer& h) : handler_(h) {}

  // The library listens with a backlog of 5. Many nodes posting at the same
  // moment overflow it, and the kernel then leaves their connections
  // hanging until the clients give up; a bound socket may listen again
  // with a larger backlog.
  void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

  // Shuts down the reading side of every connection that is not in the
  // middle of a request (busy tells); an answer being written still goes out.
  template <class Busy>
  void ShutdownIdle(Busy&& busy) {
    std::lock_guard<std::mutex> lk(m_);
    for (socket_t fd : conns_) {
      sockaddr_storage peer{};
      socklen_t pl = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
      char host[INET6_ADDRSTRLEN] = {0};
      int port = -1;
      if (peer.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        port = ntohs(a.sin_port);
      } else if (peer.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        port = ntohs(a.sin6_port);
      }
      if (!busy(std::string(host), port)) shutdown(fd, SHUT_RD);
    }
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    socket_t theirs = dup(sock);
    if (theirs < 0) {
      close(sock);
      return false;
    }
    {
      std::lock_guard<std::mutex> lk(m_);
      conns_.insert(sock);
    }
    bool ok = handler_.Process(theirs);
    {
      std::lock_guard<std::mutex> lk(m_);
      conns_.erase(sock);
    }
    close(sock);
    return ok;
  }

  RequestServer& handler_;
  std::mutex m_;
  std::set<socket_t> conns_;  // guarded by m_
};

struct HttpReceiver::Impl {
  std::string name;
  HttpReceiverConfig config;
  orvmetric::MetaMap meta;
  std::string listenHost;
  int listenPort = 0;
  orvmetric::MetricChan sink;
  // Closed by Close when requests still wait for room in the queue after
  // the grace period, so that they give up instead of blocking shut-down.
  orvchan::ChanPtr<bool> stop = orvchan::MakeChan<bool>(0);
  RequestServer handler;
  Listener server{handler};
  orvchan::WaitGroup wg;
  std::thread serving;
  std::mutex doneM;
  std::condition_variable doneCv;
  bool servingDone = false;  // guarded by doneM
  bool started = false;
  bool closed = false;

  // Connections with a request in hand (from its routing to its answer),
  // by peer address and port, so that Close can tell the idle ones.
  std::mutex busyM;
  std::multiset<std::pair<std::string, int>> busy;  // guarded by busyM
  bool closing = false;                             // guarded by busyM

  void requestBegins(const httplib::Request& req) {
    std::lock_guard<std::mutex> lk(busyM);
    busy.emplace(req.remote_addr, req.remote_port);
  }
  void requestAnswered(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lk(busyM);
    auto it = busy.find({req.remote_addr, req.remote_port});
    if (it != busy.end()) busy.erase(it);
    if (closing) res.set_header("Connection", "close");
  }
  void shutdownIdleConnections() {
    server.ShutdownIdle([this](const std::string& host, int port) {
      std::lock_guard<std::mutex> lk(busyM);
      return busy.count({host, port}) != 0;
    });
  }

  bool pathMatches(const std::string& p) const {
    const std::string& mine = config.path;
    if (!mine.empty() && mine.back() == '/') return p.compare(0, mine.size(), mine) == 0;
    return p == mine;
  }

  httplib::Server::HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    requestBegins(req);
    if (!pathMatches(req.path)) {
      refuse(res, 404, "404 page not found");
      return HR::Handled;
    }
    if (req.method != "POST") {
      refuse(res, 405, "Method Not Allowed");
      return HR::Handled;
    }
    if (config.useBasicAuth) {
      std::string user, pass;
      // Both comparisons always run, so the answer time does not tell which one failed.
      bool have = basicAuth(req, user, pass);
      bool userOk = constantTimeEqual(user, config.username);
      bool passOk = constantTimeEqual(pass, config.password);
      if (!have || !userOk || !passOk) {
        refuse(res, 401, "Unauthorized");
        return HR::Handled;
      }
    }
    return HR::Unhandled;
  }

  // Puts a record into the queue, waiting while it is full; false when the
  // receiver is being closed and gave up waiting.
  bool put(orvmetric::OrvMetricPtr m) {
    if (!sink) return true;
    // Most puts find room; the select (two queues to lock) is for a full one.
    if (sink->TrySend(m)) return true;
    bool sendOk = false, stopOk = false, sv = false;
    int which = orvchan::Select(orvchan::SendCase(sink, m, sendOk), orvchan::RecvCase(stop, sv, stopOk));
    return which == 0 && sendOk;
  }

  void handlePost(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);

  // Runs one request through the whole path on this thread, before any
  // connection thread exists. The server library sets up some of its data
  // lazily on first use; done here, every connection thread is created after
  // it (which orders it for ThreadSanitizer, which cannot see the library's
  // own guards: it is built without instrumentation).
  void warmUp() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    std::string req = "POST " + config.path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n";
    if (config.useBasicAuth) req += "Authorization: Basic " + encodeBase64(config.username + ":" + config.password) + "\r\n";
    req += "Connection: close\r\n\r\n";
    if (::write(sv[1], req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      shutdown(sv[1], SHUT_WR);
      handler.Process(sv[0]);  // closes sv[0]
    } else {
      close(sv[0]);
    }
    close(sv[1]);
  }

  void serve() {
    if (!server.bind_to_port(listenHost, listenPort)) {
      orvlogger::ComponentError(name, bindError());
    } else if (server.WidenBacklog(), warmUp(), !server.listen_after_bind()) {
      orvlogger::ComponentError(name, "serving on " + listenAddr() + " ended with an error");
    }
    {
      std::lock_guard<std::mutex> lk(doneM);
      servingDone = true;
    }
    doneCv.notify_all();
    wg.Done();
  }

  std::string listenAddr() const { return config.address + ":" + config.port; }

  // The server does not say why binding failed; a bind of our own on the
  // same address tells (port in use, address not on this host).
  std::string bindError() const {
    std::string prefix = "listen tcp " + listenAddr() + ": ";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string port = std::to_string(listenPort);
    int gai = getaddrinfo(listenHost.empty() ? nullptr : listenHost.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) return prefix + gai_strerror(gai);
    std::string why = "bind failed";
    for (addrinfo* a = res; a; a = a->ai_next) {
      int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (fd < 0) {
        why = orv::ErrnoText(errno);
        continue;
      }
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) why = orv::ErrnoText(errno);
      close(fd);
    }
    freeaddrinfo(res);
    return prefix + "bind: " + why;
  }
};

void HttpReceiver::Impl::handlePost(const httplib::Request& /*req*/, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
  // The body is decoded while it arrives, a batch of complete lines at a
  // time, so a large post never has to be held whole.
  std::string pending;    // input not decoded yet, from the start of a line
  int64_t linesDone = 0;  // body lines before pending
  std::string failure;
  bool stopped = false;

  // Decodes the lines in pending[0, end). When the last of them fails and
  // more input may follow, it may only be cut short (a text field can hold
  // a line feed), so it is kept for the next batch instead. Returns the bytes
  // consumed, or npos on a failure.
  auto decodeLines = [&](size_t end, bool final) -> size_t {
    std::string_view text(pending.data(), end);
    lineprotocol::Decoder dec(text);
    auto fail = [&](const char* what, const orv::Error& err) -> size_t {
      int64_t line = errorLine(err);
      // Asking for the next line tells whether the failed one was the last.
      if (!final && line > 0 && !dec.Next()) {
        linesDone += line - 1;
        return lineStart(text, line);
      }
      failure = std::string("ServerHttp: Failed to decode") + what + shiftLines(err, linesDone);
      return std::string::npos;
    };
    while (dec.Next()) {
      std::string_view meas;
      if (orv::Error err = dec.Measurement(meas)) return fail(" measurement: ", err);
      orvmetric::TagMap tags;
      tags.reserve(4);
      while (true) {
        std::string_view k, v;
        if (orv::Error err = dec.NextTag(k, v)) return fail(" tag: ", err);
        if (k.empty()) break;
        tags.set(k, std::string(v));
      }
      orvmetric::FieldMap fields;
      while (true) {
        std::string_view k;
        lineprotocol::Value v;
        if (orv::Error err = dec.NextField(k, v)) return fail(" field: ", err);
        if (k.empty()) break;
        fields.set(k, v.ToFieldValue());
      }
      orv::Time t{};
      if (orv::Error err = dec.Time(lineprotocol::Precision::Nanosecond, orv::Time{}, t))
        return fail(" time stamp: ", err);
      auto [m, nerr] = orvmetric::New(meas, std::move(tags), orvmetric::MetaMap(meta), std::move(fields), t);
      if (nerr) continue;
      if (!put(std::move(m))) {
        stopped = true;
        return std::string::npos;
      }
    }
    if (dec.Err()) {
      failure = "ServerHttp: Failed to decode: " + shiftLines(dec.Err(), linesDone);
      return std::string::npos;
    }
    linesDone += countLines(text);
    return end;
  };

  // A line kept back because it may be cut short is decoded again only once
  // the input has doubled, so a long text full of line feeds costs linear time.
  size_t nextTry = 0;
  bool skipped = false;  // complete lines wait in pending beyond the kept line
  bool complete = reader([&](const char* data, size_t len) -> bool {
    // Only the new bytes can hold a line end that was not seen before.
    const void* p = len ? memrchr(data, '\n', len) : nullptr;
    size_t before = pending.size();
    pending.append(data, len);
    if (p) {
      if (pending.size() >= nextTry) {
        size_t end = before + static_cast<size_t>(static_cast<const char*>(p) - data) + 1;
        size_t used = decodeLines(end, false);
        if (used == std::string::npos) return false;
        pending.erase(0, used);
        nextTry = used < end ? 2 * pending.size() : 0;
        skipped = false;
      } else {
        skipped = true;
      }
    }
    // Unless lines wait behind it, pending is one unfinished line.
    if (!skipped && pending.size() > kMaxLineBytes) {
      failure = "ServerHttp: Failed to decode: at line " + std::to_string(linesDone + 1) +
                ": line longer than " + std::to_string(kMaxLineBytes) + " bytes";
      return false;
    }
    return true;
  });
  if (complete && failure.empty() && !stopped && !pending.empty()) decodeLines(pending.size(), true);

  if (stopped) {
    res.set_header("Connection", "close");
    refuse(res, 503, "Service Unavailable");
    return;
  }
  if (!failure.empty()) {
    orvlogger::ComponentError(name, failure);
    // The rest of the body is not read: the connection cannot carry another request.
    res.set_header("Connection", "close");
    refuse(res, 500, failure);
    return;
  }
  if (!complete) {
    // The client went away or sent a broken transfer encoding.
    res.set_header("Connection", "close");
    refuse(res, 400, "Bad Request");
    return;
  }
  res.status = 200;
}

HttpReceiver::~HttpReceiver() { Close(); }

std::pair<std::unique_ptr<Receiver>, orv::Error> HttpReceiver::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<HttpReceiver> r(new HttpReceiver());
  r->impl_ = std::make_unique<Impl>();
  Impl& im = *r->impl_;
  r->name = "HttpReceiver(" + name + ")";
  im.name = r->name;
  HttpReceiverConfig& c = im.config;

  if (!raw.empty()) {
    orvjson::json j;
    orv::Error err = orvjson::Parse(raw, j);
    if (!err && !j.is_object() && !j.is_null())
      err = orv::Error(std::string("json: cannot unmarshal ") + j.type_name() + " into HttpReceiver configuration");
    if (!err && j.is_object()) {
      if (!err) err = orvjson::GetString(j, "type", c.type);
      if (!err) err = orvjson::GetString(j, "address", c.address);
      if (!err) err = orvjson::GetString(j, "port", c.port);
      if (!err) err = orvjson::GetString(j, "path", c.path);
      if (!err) err = orvjson::GetString(j, "idle_timeout", c.idle_timeout);
      if (!err) err = orvjson::GetBool(j, "keep_alives_enabled", c.keep_alives_enabled);
      if (!err) err = orvjson::GetString(j, "username", c.username);
      if (!err) err = orvjson::GetString(j, "password", c.password);
    }
    if (err) {
      orvlogger::ComponentError(r->name, "Error reading config:", err.message());
      return {nullptr, err};
    }
  }
  if (c.port.empty()) return {nullptr, orv::Error("not all configuration variables set required by HttpReceiver")};
  if (!c.idle_timeout.empty()) {
    if (auto d = orv::ParseDuration(c.idle_timeout)) {
      c.idleTimeout = *d;
      orvlogger::ComponentDebug(r->name, "idleTimeout", c.idleTimeout);
    }
  }
  if (!c.username.empty() || !c.password.empty()) {
    c.useBasicAuth = true;
    if (c.username.empty()) return {nullptr, orv::Error("basic authentication requires username")};
    if (c.password.empty()) return {nullptr, orv::Error("basic authentication requires password")};
  }
  im.meta.set("source", r->name);
  if (c.path.empty() || c.path.front() != '/') c.path.insert(c.path.begin(), '/');
  orvlogger::ComponentDebug(r->name, "INIT", "listen on:", c.address + ":" + c.port + c.path);

  // Build the server; it opens nothing before Start.
  im.listenHost = c.address.empty() ? "0.0.0.0" : c.address;
  {
    int p = 0;
    auto [ptr, ec] = std::from_chars(c.port.data(), c.port.data() + c.port.size(), p);
    im.listenPort = (ec == std::errc() && ptr == c.port.data() + c.port.size() && p >= 0 && p <= 65535) ? p : -1;
  }
  // The listener accepts; the handler reads and answers requests. Settings
  // that act on accepted connections are given to both.
  im.server.new_task_queue = [] { return new ConnectionThreads(512); };
  // Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, with which a
  // second server on a port in use would bind silently and share its traffic.
  im.server.set_socket_options([](socket_t sock) {
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  });
  for (httplib::Server* s : {static_cast<httplib::Server*>(&im.server), static_cast<httplib::Server*>(&im.handler)}) {
    if (c.keep_alives_enabled) {
      s->set_keep_alive_max_count(std::numeric_limits<size_t>::max());
      // No idle limit (zero or an unparsable text) keeps connections open as
      // long as the client wants.
      time_t sec = std::numeric_limits<int32_t>::max();
      if (c.idleTimeout.count() > 0) sec = static_cast<time_t>((c.idleTimeout.count() + 999999999) / 1000000000);
      s->set_keep_alive_timeout(sec);
    } else {
      s->set_keep_alive_max_count(1);
    }
    // Answers are small; without this they wait for the client's delayed ACK.
    s->set_tcp_nodelay(true);
  }
  Impl* imp = &im;
  httplib::Server& h = im.handler;
  h.set_post_routing_handler(
      [imp](const httplib::Request& req, httplib::Response& res) { imp->requestAnswered(req, res); });
  h.set_pre_routing_handler(
      [imp](const httplib::Request& req, httplib::Response& res) { return imp->preRoute(req, res); });
  h.Post(".*", [imp](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    imp->handlePost(req, res, reader);
  });
  return {std::move(r), orv::Error()};
}

void HttpReceiver::Start() {
  Impl& im = *impl_;
  if (im.started || im.closed) return;
  orvlogger::ComponentDebug(name, "START");
  im.started = true;
  im.sink = sink;
  if (im.listenPort < 0) {
    orvlogger::ComponentError(name, "listen tcp " + im.listenAddr() + ": unknown port");
    std::lock_guard<std::mutex> lk(im.doneM);
    im.servingDone = true;
    return;
  }
  im.handler.SetServing(true);
  im.wg.Add(1);
  im.serving = std::thread([&im] { im.serve(); });
}

void HttpReceiver::Close() {
  if (!impl_) return;
  Impl& im = *impl_;
  if (im.closed) return;
  im.closed = true;
  if (!im.started) return;
  {
    std::lock_guard<std::mutex> lk(im.busyM);
    im.closing = true;
  }
  // Connections end after the request they are serving.
  im.handler.SetServing(false);
  // Stop listening; requests under way are answered first, idle connections
  // are closed. stop() may come before the serving thread is listening, and
  // a connection may turn idle later, so repeat both until serving ends.
  std::unique_lock<std::mutex> lk(im.doneM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!im.servingDone) {
    lk.unlock();
    im.server.stop();
    im.shutdownIdleConnections();
    lk.lock();
    im.doneCv.wait_for(lk, std::chrono::milliseconds(50), [&im] { return im.servingDone; });
    if (!im.servingDone && std::chrono::steady_clock::now() > deadline && !im.stop->Closed()) {
      // Requests still wait for room in a queue nobody empties: let them go.
      im.stop->Close();
    }
  }
  lk.unlock();
  if (im.serving.joinable()) im.serving.join();
}

}  // namespace receivers
