/*
 * Checks a small HTTP status server over real loopback connections, and the parsing of the address
 * it listens on. A request goes out as raw text, so malformed ones can be sent too, and only the
 * status line of the answer is compared.
 */
#include "pkg/orvCore/statusServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "pkg/orvCore/status.h"

namespace {

// The caller owns the returned socket and has to close it.
int connectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  return s;
}

// Sends raw and returns the answer's status line.
std::string ask(int port, const std::string& raw) {
  int s = connectTo(port);
  (void)!::send(s, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(s);
  // The answer is read until the server closes the connection. If it holds no line end, find gives
  // npos and the whole text is returned.
  return out.substr(0, out.find("\r\n"));
}

}  // namespace

// What a client sends is bounded: a request line that is not HTTP, another
// method, an unknown page and a request above the bound each get their
// answer; a client that sends nothing holds the server only for its timeout.
TEST(StatusServer, AnswersBadRequestsAndOutlastsSilentClients) {
  orvcore::ResetStatusForTest();
  orvcore::StatusServer srv;
  // Port 0 lets the system pick a free port, which Port() then reports.
  ASSERT_FALSE(srv.Start("127.0.0.1:0"));
  const int port = srv.Port();
  ASSERT_GT(port, 0);
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"HEAD /status HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /health HTTP/1.1\r\nX: " + std::string(orvcore::StatusServer::kMaxRequestBytes, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  // This client connects first and stays open without a word while the others ask, so each answer
  // below has to come in spite of it.
  int silent = connectTo(port);
  for (const auto& tc : cases) EXPECT_EQ(ask(port, tc.request), tc.status) << tc.request.substr(0, 40);
  ::close(silent);
  srv.Close();
}

TEST(StatusServer, AddressForms) {
  struct Case {
    std::string address;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"127.0.0.1:9131", true, "127.0.0.1", "9131"}, {"[::1]:9131", true, "::1", "9131"},
      {":9131", true, "", "9131"},                   {"9131", false, "", ""},
      {"host:", false, "", ""},                      {"::1:9131", false, "", ""},
      {"h:70000", false, "", ""},                    {"h:9x", false, "", ""},
  };
  // An IPv6 host needs brackets, as its own colons would hide where the port starts. 70000 is
  // above the highest port, 65535, and "9x" is not wholly a number.
  for (const auto& tc : cases) {
    std::string host, port;
    EXPECT_EQ(orvcore::SplitHostPort(tc.address, host, port), tc.ok) << tc.address;
    // The outputs are compared only after success; on failure their content is left open.
    if (tc.ok) {
      EXPECT_EQ(host, tc.host);
      EXPECT_EQ(port, tc.port);
    }
  }
  EXPECT_TRUE(orvcore::IsLoopbackHost("127.0.0.2"));
  EXPECT_TRUE(orvcore::IsLoopbackHost("localhost"));
  EXPECT_FALSE(orvcore::IsLoopbackHost("0.0.0.0"));
  // An empty host, as ":9131" yields, does not count as loopback.
  EXPECT_FALSE(orvcore::IsLoopbackHost(""));
}
