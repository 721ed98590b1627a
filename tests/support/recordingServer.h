#pragma once
// A loopback HTTP server for tests of the sinks that post: it records every
// request and answers with a chosen status, after a chosen delay, or not at
// all (holding the request until released or stopped).

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;   // query parameters, decoded
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;  // as received (a gzip body already inflated by the server)
  int remotePort = -1;
  std::chrono::steady_clock::time_point at;
  int status = 0;  // the answer given (0: none yet)

  std::string Header(const std::string& name) const;  // case-insensitive; empty if absent
  std::string Param(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class RecordingServer {
 public:
  RecordingServer();  // listens on 127.0.0.1 on a free port
  explicit RecordingServer(int port);  // on that port (a restart); port() is 0 when it is taken
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const;

  // Answers to POST requests: status (default 200), a delay before the
  // answer, or no answer until Release or the server stops.
  void SetPostStatus(int status);
  void SetPostDelay(std::chrono::milliseconds d);
  void SetNoAnswer(bool on);
  // The next count POSTs are answered with status (and "Retry-After:
  // retryAfterSec" when it is above 0) before the usual answer again.
  void SetPostFailures(int status, int count, int retryAfterSec = 0);
  void Release();
  // Answer to GET requests (default 204, as an InfluxDB "/ping").
  void SetGetStatus(int status);

  std::vector<RecordedRequest> Requests(const std::string& method = "POST") const;
  size_t Count(const std::string& method = "POST") const;
  // The POSTs answered with a 2xx status.
  std::vector<RecordedRequest> Accepted() const;
  // Waits (bounded) until at least n requests of that method arrived.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout, const std::string& method = "POST") const;
  void Clear();

  void Stop();

 private:
  void handle(const void* req, void* res);

  std::unique_ptr<httplib::Server> srv_;
  std::thread th_;
  int port_ = 0;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;  // guarded by m_
  int postStatus_ = 200;                   // guarded by m_
  int getStatus_ = 204;                    // guarded by m_
  std::chrono::milliseconds postDelay_{0}; // guarded by m_
  bool noAnswer_ = false;                  // guarded by m_
  int failStatus_ = 0, failCount_ = 0, failRetryAfter_ = 0;  // guarded by m_
  bool releasing_ = false;                 // guarded by m_
};

// Splits a body into its lines (without the line feeds).
std::vector<std::string> Lines(const std::string& body);

}  // namespace testsupport
