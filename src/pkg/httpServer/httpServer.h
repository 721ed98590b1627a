#pragma once
// A small HTTP/1.1 server over libmicrohttpd for the receivers: the server
// binds the listening socket itself and one thread of its own accepts;
// each connection goes to the one of a fixed pool of threads that has the
// fewest connections, which serves it through epoll. Request bodies are handed
// over piece by piece as they arrive, so a large post is never held whole.
//
// Threading: Handler and the Exchange it returns run on the pool thread that
// serves the connection; one exchange is used by one thread at a time, but
// different connections are served at once. A handler may block (for example
// on a full queue); that holds up the other connections of its pool thread.
// Quiesce, WaitIdle and Stop run on the owner's thread; Stop joins the pool.
//
// Framing the library would let through is refused before a handler sees
// the request: conflicting Content-Length headers, Content-Length together
// with Transfer-Encoding, a non-numeric length, a header name with white
// space (before its colon) or another byte that is not a token, and a
// folded (continued) header line of any field get 400 and their connection
// closed; a transfer coding other than chunked gets 501 (requestFraming.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"

struct MHD_Connection;

namespace httpserver {

struct Options {
  std::string address;  // empty: every interface, IPv6 and IPv4
  std::string port;
  unsigned threads = 0;  // 0: half the processors, 1 to 4
  bool keepAlive = true;
  // Limits; zero means none. The idle limit is the library's inactivity
  // limit (whole seconds, rounded up). The header limit counts from the
  // connection's start or the request line of a kept-alive connection to
  // the end of the headers; the body limit counts only the time spent
  // waiting for the client, not the time the handler takes.
  orvcore::Duration idleTimeout{0};
  orvcore::Duration headerTimeout{0};
  orvcore::Duration bodyTimeout{0};
  unsigned perAddressLimit = 0;  // open connections per client address
  size_t maxConnections = 0;     // 0: ConnectionCap of the open-file limit
  size_t readBuffer = 128 * 1024;  // per connection; bounds the header size too
};

// Open connections a server allows under a limit of openFiles descriptors:
// the limit less a reserve of an eighth of it, at least kFileReserve, for the
// rest of the process (at least 16). At the cap, a new connection replaces
// the one that has waited longest without a request under way, or is closed
// at once when every connection has one; counted and logged once a minute.
inline constexpr size_t kFileReserve = 64;
size_t ConnectionCap(size_t openFiles);

// An answer: status and body (plain text unless contentType says else).
struct Answer {
  int status = 200;
  std::string body;
  bool close = false;  // close the connection after it
  const char* contentType = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  // Sent as "Retry-After" (seconds) when greater than zero: a refused sender
  // is told when to post again.
  int64_t retryAfterSeconds = 0;
};

// The request line and headers; valid only during the Handler call.
class Request {
 public:
  explicit Request(MHD_Connection* c, std::string_view method, std::string_view path)
      : c_(c), method_(method), path_(path) {}
  std::string_view Method() const { return method_; }
  std::string_view Path() const { return path_; }
  // The first header of that name (names compare without case); nullopt if
  // absent.
  std::optional<std::string_view> Header(const char* name) const;
  // A query parameter, decoded; nullopt if absent.
  std::optional<std::string_view> Query(const char* name) const;
  // The client's address as text ("127.0.0.1", "::1").
  std::string Peer() const;

 private:
  MHD_Connection* c_;
  std::string_view method_, path_;
};

// One request's body and answer. OnBody gets the body's pieces in order
// (after any transfer coding is removed); returning false stops decoding:
// the rest of the body is read and dropped, then the answer set in `a` goes
// out. OnEnd is called once the body is complete and sets the answer.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual bool OnBody(std::string_view piece, Answer& a) = 0;
  virtual void OnEnd(Answer& a) = 0;
};

// Called once per request when its headers are in. Returns the exchange
// that takes the body, or null after setting the answer (a refusal).
using Handler = std::function<std::unique_ptr<Exchange>(const Request& req, Answer& a)>;

class Server {
 public:
  // Binds and starts serving; an error names the address as
  // "listen tcp %s:%s: " and the cause.
  static std::pair<std::unique_ptr<Server>, orvcore::Error> Start(const Options& o, Handler h);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (useful with port "0").
  uint16_t Port() const;
  // Whether the socket accepts IPv4 and IPv6.
  bool DualStack() const;
  // Stops accepting connections; those open are served on. Answers given
  // from now on close their connection.
  void Quiesce();
  // Waits until no request is between its headers and its answer; false if
  // that did not happen within d.
  bool WaitIdle(orvcore::Duration d);
  // Closes every connection and joins the pool. Idempotent.
  void Stop();

  struct Impl;

 private:
  Server() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
