#pragma once
// The status endpoint's server: GET /health, /status and /metrics on one
// thread, one connection at a time, answered from orvcore::Health,
// orvcore::StatusJson and orvcore::StatusMetrics and closed after each answer.
//
// Why not the project's HTTP server: that one lives in the network module
// (libmicrohttpd, libcurl, libnats and their TLS libraries, about 10 MiB
// resident), which a node with only local sinks never loads. A status page
// for a scraper every few seconds needs none of it: a request is read up to
// kMaxRequestBytes within kIoTimeout (the answer is sent within kIoTimeout
// and a second per MiB of it), so a client that sends nothing or
// too much costs the daemon one bounded wait, never a thread or memory.
// The collectors' and sinks' threads are never touched: the pages read the
// status registry's atomics and the engine's stats under its lock.
//
// Use:
//   StatusServer srv;
//   if (auto err = srv.Start("127.0.0.1:9131")) ...;   // binds at once
//   ...
//   srv.Close();                                        // returns after the thread ended

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/orvCore/credentials.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/posix.h"

namespace orvcore {

class StatusServer {
 public:
  static constexpr size_t kMaxRequestBytes = 8192;
  static constexpr std::chrono::milliseconds kIoTimeout{2000};

  StatusServer() = default;
  ~StatusServer() { Close(); }
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Binds address ("host:port", "[v6]:port"; port 0 picks a free one) and
  // starts serving. Fails with the reason when the address is bad or taken.
  // With credentials set, every page asks for them: a request without them
  // or with wrong ones gets 401 and nothing else.
  Error Start(const std::string& address, Credentials credentials = {});
  // The port bound (after Start).
  int Port() const { return port_; }
  void Close();

 private:
  void serve();
  void answer(int fd);
  orvcore::Fd listen_, wakeRead_, wakeWrite_;
  Credentials credentials_;  // set before the thread starts, read only by it
  std::thread th_;
  int port_ = 0;
};

// Splits "host:port" or "[v6]:port"; false when the text is no such address.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);
// True when host names the loopback interface (127.0.0.0/8, ::1, "localhost").
bool IsLoopbackHost(std::string_view host);

// One GET of path from a status endpoint at address, bounded by timeout:
// the HTTP status code and the body, or an error value saying why nothing
// came back (refused, timeout, not HTTP). authorization, when not empty, is
// sent as the "Authorization" header's value.
struct StatusFetch {
  int code = 0;
  std::string body;
};
Error FetchStatusPage(const std::string& address, std::string_view path, StatusFetch& out,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                      std::string_view authorization = {});

}  // namespace orvcore
