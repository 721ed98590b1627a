#pragma once
// A small blocking HTTP client over libcurl for the sinks that post to
// servers, and gzip compression of request bodies.
//
// A Client keeps a bounded number of idle connections for reuse and closes
// an idle connection once it has been unused for the idle limit. Do may be
// called from several threads at once: each call uses a connection of its
// own, taken from the idle ones or opened for it.
//
// Credentials (Authorization headers, user and password) are never written
// into error texts; URLs in error texts have their password replaced.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"

namespace httpclient {

struct ClientOptions {
  orvcore::Duration timeout{0};          // whole request, answer included; 0 = no limit
  orvcore::Duration idleConnTimeout{0};  // 0 = an idle connection stays until Close
  size_t maxIdleConnections = 1;
};

struct Request {
  std::string method = "POST";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string_view body;             // POST body; must outlive Do
  bool basicAuth = false;
  std::string username, password;
};

struct Response {
  long status = 0;
  std::string statusText;  // code and reason as received, "500 Internal Server Error"
  std::string body;        // the beginning of the answer's body (the rest is read and dropped)
  // The "Retry-After" header in seconds (the date form is not read); 0 when absent.
  orvcore::Duration retryAfter{0};
};

class Client {
 public:
  explicit Client(ClientOptions o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks that url can be sent to (the form of a request, before any network use).
  static orvcore::Error CheckURL(std::string_view url);

  // Sends one request and reads the whole answer. The error is set when no
  // answer came (no connection, time limit reached); any status is an answer.
  orvcore::Error Do(const Request& req, Response& resp);

  // Closes the idle connections now.
  void CloseIdleConnections();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The URL with a password in it replaced by "***", for messages.
std::string RedactURL(std::string_view url);

// Compresses in as one gzip member into out (replaced).
orvcore::Error Gzip(std::string_view in, std::string& out);

}  // namespace httpclient
