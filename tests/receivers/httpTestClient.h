#pragma once
// Helpers for the HTTP receiver tests: a small libcurl client with one easy
// handle, so consecutive requests reuse the connection as a real client
// would; a started receiver with a queue the test drains; and raw sockets
// for requests no well-behaved client sends.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/orvMetric/metricChan.h"
#include "receivers/httpReceiver.h"
#include "support/testProcess.h"
#include "support/configEntry.h"

namespace httptest {

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;      // the answer's header lines as sent
  long newConnections = 0;  // connections opened for this request
  bool ok = false;          // transfer completed
};

class Client {
 public:
  Client() : h_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(h_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply Do(const std::string& method, const std::string& url, const std::string& body = "",
           const std::string& user = "", const std::string& pass = "", bool chunked = false,
           const std::vector<std::string>& extraHeaders = {}, const std::string& fromAddress = "") {
    Reply r;
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Client::collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Client::collect);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
    struct curl_slist* hdrs = curl_slist_append(nullptr, "Expect:");
    if (chunked) hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
    for (const auto& h : extraHeaders) hdrs = curl_slist_append(hdrs, h.c_str());
    if (!fromAddress.empty()) curl_easy_setopt(h_, CURLOPT_INTERFACE, fromAddress.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hdrs);
    if (method == "HEAD") {
      curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (!user.empty() || !pass.empty()) {
      curl_easy_setopt(h_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h_, CURLOPT_USERNAME, user.c_str());
      curl_easy_setopt(h_, CURLOPT_PASSWORD, pass.c_str());
    }
    r.ok = curl_easy_perform(h_) == CURLE_OK;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.newConnections);
    curl_slist_free_all(hdrs);
    return r;
  }

 private:
  static size_t collect(char* p, size_t sz, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, sz * n);
    return sz * n;
  }
  CURL* h_;
};

// A started receiver on a free port of 127.0.0.1 with a queue the test drains.
class Running {
 public:
  explicit Running(const std::string& extra = "", size_t queueCap = 100000)
      : port_(testsupport::FreePort()), queue_(orvmetric::MakeMetricChan(queueCap)) {
    std::string raw = R"({"type":"http","address":"127.0.0.1","port":")" + std::to_string(port_) + "\"";
    if (!extra.empty()) raw += "," + extra;
    raw += "}";
    auto [r, err] = receivers::NewHttpReceiver("test", support::Entry(raw));
    EXPECT_FALSE(err) << err.message();
    r_ = std::move(r);
    if (!r_) return;
    r_->SetSink(queue_);
    (void)r_->Start();
    EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::TcpOpen(port_); }, std::chrono::seconds(5),
                                     std::chrono::milliseconds(5)));
  }
  ~Running() {
    if (r_) r_->Close();
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<orvmetric::OrvMetricPtr> drain() {
    std::vector<orvmetric::OrvMetricPtr> out;
    orvmetric::OrvMetricPtr m;
    while (queue_->TryRecv(m) == 1) out.push_back(m);
    return out;
  }
  int port() const { return port_; }
  receivers::Receiver* get() { return r_.get(); }

 private:
  int port_;
  orvmetric::MetricChan queue_;
  std::unique_ptr<receivers::Receiver> r_;
};

// A TCP connection from a chosen loopback address (127.0.0.0/8 is all
// local, so tests can play several clients); -1 on failure.
inline int Connect(int port, const std::string& from = "127.0.0.1", const std::string& to = "127.0.0.1") {
  const bool v6 = to.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, to.c_str(), &a.sin6_addr);
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, to.c_str(), &a.sin_addr);
      a.sin_port = htons(static_cast<uint16_t>(port));
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes the connection or limit passes; what came.
inline std::string ReadAll(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  std::string got;
  char buf[8192];
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (::poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Sends raw bytes (a request that asks for "Connection: close") on a new
// connection and returns the answer's status and body (0 and "" when none
// came).
struct RawReply {
  int status = 0;
  std::string body;
};
inline RawReply RawRequest(int port, const std::string& bytes) {
  RawReply r;
  int fd = Connect(port);
  if (fd < 0) return r;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got = ReadAll(fd);
  ::close(fd);
  if (got.rfind("HTTP/1.", 0) == 0 && got.size() > 12) r.status = std::atoi(got.c_str() + 9);
  size_t hdrEnd = got.find("\r\n\r\n");
  if (hdrEnd != std::string::npos) r.body = got.substr(hdrEnd + 4);
  return r;
}

}  // namespace httptest
