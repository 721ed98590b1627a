// Hostile and broken requests to the HTTP receiver, through real sockets:
// framing conflicts, unknown encodings, lines beyond the limits, and bytes
// that must come back quoted, never raw.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvLogger/orvLogger.h"
#include "receivers/httpTestClient.h"

namespace {

using httptest::Running;

// A POST with the body's length, unless the headers given set the framing.
std::string post(const std::string& headers, const std::string& body) {
  std::string framing = headers.find("Content-Length") == std::string::npos &&
                                headers.find("Transfer-Encoding") == std::string::npos
                            ? "Content-Length: " + std::to_string(body.size()) + "\r\n"
                            : "";
  return "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + framing + headers + "\r\n" + body;
}

std::string repeat(const std::string& pattern, int n, const std::string& sep) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + pattern + std::to_string(i);
  return out;
}

TEST(HttpReceiverHostileInput, RefusedWithClearAnswersAndNothingTaken) {
  orvlogger::Capture cap;
  orvlogger::SetCapture(&cap);
  orvcore::ResetDroppedCounts();
  Running r(R"("max_tags":3,"max_fields":2)");
  struct Case {
    std::string name, request;
    int status;
    std::string bodyStart;
  } cases[] = {
      {"conflicting lengths", post("Content-Length: 6\r\nContent-Length: 7\r\n", "m v=1\n"), 400,
       "Bad Request: conflicting Content-Length headers"},
      // The server library refuses these itself, with an answer of its own.
      {"conflicting lengths in one header", post("Content-Length: 6, 7\r\n", "m v=1\n"), 400, ""},
      {"length with transfer encoding",
       post("Content-Length: 6\r\nTransfer-Encoding: chunked\r\n", "6\r\nm v=1\n\r\n0\r\n\r\n"), 400,
       "Bad Request: Content-Length together with Transfer-Encoding"},
      {"length not a number", post("Content-Length: abc\r\n", "m v=1\n"), 400, ""},
      {"negative length", post("Content-Length: -6\r\n", "m v=1\n"), 400, ""},
      {"unknown transfer coding", post("Transfer-Encoding: gzip\r\n", "m v=1\n"), 501, "Not Implemented"},
      {"unsupported encoding", post("Content-Encoding: br\r\n", "m v=1\n"), 415,
       "Unsupported Media Type: content encoding \"br\" (only gzip is supported)"},
      {"encoding with raw bytes", post("Content-Encoding: \x01z\xff\r\n", "m v=1\n"), 415,
       "Unsupported Media Type: content encoding \"\\x01z\\xff\""},
      {"broken gzip", post("Content-Encoding: gzip\r\n", "m v=1\n"), 400,
       "Bad Request: invalid gzip body"},
      {"too many tags", post("", "m,a=1,b=2,c=3,d=4 v=1,w=2\n"), 400,
       "ServerHttp: Failed to decode tag: at line 1:"},
      {"too many fields", post("", "m,a=1 u=1,v=2,w=3\n"), 400,
       "ServerHttp: Failed to decode field: at line 1:"},
      {"raw bytes in a value", post("", "m v=\x01\xfe\xff\x1b[2J\n"), 500,
       "ServerHttp: Failed to decode field: at line 1:5: invalid number \"\\x01\\xfe\\xff\\x1b[2J\""},
      {"raw bytes in a key", post("", "m,\xc3\x28\x07 v=1i 5\n"), 500,
       "ServerHttp: Failed to decode tag: at line 1:6: expected '=' after tag key \"\\xc3(\\a\""},
  };
  for (const auto& c : cases) {
    auto rep = httptest::RawRequest(r.port(), c.request);
    EXPECT_EQ(rep.status, c.status) << c.name << ": " << rep.body;
    EXPECT_EQ(rep.body.rfind(c.bodyStart, 0), 0u) << c.name << ": " << rep.body;
    // Our answers are printable UTF-8 text: invalid input comes back quoted.
    if (c.bodyStart.empty()) continue;
    EXPECT_TRUE(orvcore::IsValidUTF8(rep.body)) << c.name;
    for (size_t i = 0; i + 1 < rep.body.size(); ++i)
      EXPECT_GE(static_cast<unsigned char>(rep.body[i]), 0x20) << c.name << " at " << i << ": " << rep.body;
  }
  EXPECT_TRUE(r.drain().empty());
  // Each line refused by the decoder is counted as dropped.
  uint64_t dropped = 0;
  for (const auto& d : orvcore::DroppedCounts())
    if (d.component == "HttpReceiver(test)" && d.reason == "decode error") dropped += d.records;
  EXPECT_EQ(dropped, 4u);
  // The limits themselves are allowed, and the receiver serves on.
  auto ok = httptest::RawRequest(r.port(), post("", "m,a=1,b=2,c=3 v=1,w=2\n"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(r.drain().size(), 1u);
  orvlogger::SetCapture(nullptr);
}

TEST(HttpReceiverHostileInput, DefaultLimitOfTagsAndFieldsAndItsMessage) {
  orvlogger::Capture cap;
  orvlogger::SetCapture(&cap);
  Running r;
  httptest::Client c;
  // 1024 of each are fine; one more is refused before the line is kept.
  EXPECT_EQ(c.Do("POST", r.url(), "m," + repeat("t", 1024, "=x,") + "=x " + repeat("f", 1024, "=1,") + "=1\n").status,
            200);
  EXPECT_EQ(r.drain().size(), 1u);
  auto tags = c.Do("POST", r.url(), "ok v=1\nm," + repeat("t", 200000, "=x,") + "=x v=1\n");
  EXPECT_EQ(tags.status, 400);
  EXPECT_EQ(tags.body.rfind("ServerHttp: Failed to decode tag: at line 2:", 0), 0u) << tags.body.substr(0, 200);
  EXPECT_NE(tags.body.find(": more than 1024 tags\n"), std::string::npos) << tags.body.substr(0, 200);
  auto fields = c.Do("POST", r.url(), "m " + repeat("f", 1025, "=1,") + "=1\n");
  EXPECT_EQ(fields.status, 400);
  EXPECT_NE(fields.body.find("more than 1024 fields"), std::string::npos) << fields.body.substr(0, 200);
  // The lines before the refused one were taken.
  EXPECT_EQ(r.drain().size(), 1u);
  orvlogger::SetCapture(nullptr);
}

TEST(HttpReceiverHostileInput, EmptyAddressListensOnBothFamiliesAndWarnsWithoutCredentials) {
  struct Case {
    std::string address, extra;
    bool warns;
  } cases[] = {
      {"", "", true},
      {"", R"(,"token":"t")", false},
      {"", R"(,"username":"u","password":"p")", false},
      {"127.0.0.1", "", false},
      {"localhost", "", false},
  };
  for (const auto& c : cases) {
    orvlogger::Capture cap;
    orvlogger::SetCapture(&cap);
    int port = testsupport::FreePort();
    auto [r, err] = receivers::NewHttpReceiver("any", R"({"type":"http","address":")" + c.address +
                                                          R"(","port":")" + std::to_string(port) + "\"" + c.extra +
                                                          "}");
    ASSERT_TRUE(r) << err.message();
    (void)r->Start();
    orvlogger::SetCapture(nullptr);
    ASSERT_EQ(cap.warn.size(), c.warns ? 1u : 0u) << c.address << c.extra;
    if (c.warns) {
      EXPECT_EQ(cap.warn[0], "[HttpReceiver(any)] [listening on all interfaces:" + std::to_string(port) +
                                 " without authentication: any host that reaches it can post records; set "
                                 "\"username\" and \"password\" or \"token\"]");
      for (const char* to : {"127.0.0.1", "::1"}) {
        int fd = httptest::Connect(port, "127.0.0.1", to);
        EXPECT_GE(fd, 0) << to;
        if (fd >= 0) ::close(fd);
      }
    }
    r->Close();
  }
}


// Header forms that a proxy in front may read one way and the server
// library another: each is refused and its connection closed, so what
// follows on the connection (a smuggled body or a pipelined request) is
// never read as a request. The plain forms pass, pipelining included.
TEST(HttpReceiverHostileInput, AmbiguousHeaderFormsAreRefusedAndNothingBehindThemIsServed) {
  orvlogger::Capture cap;
  orvlogger::SetCapture(&cap);
  Running r;
  const std::string inner =
      "POST /write HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\ninner v=1\n";
  const std::string body = "outer v=1\n";
  const std::string chunked = "a\r\nouter v=1\n\r\n0\r\n\r\n";
  auto head = [](const std::string& framing) { return "POST / HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n"; };
  struct Case {
    std::string name, request;
    bool refused;
  } cases[] = {
      {"blank before the colon of Content-Length", head("Content-Length : " + std::to_string(inner.size()) + "\r\n") + inner,
       true},
      {"tab before the colon of Content-Length", head("Content-Length\t: " + std::to_string(inner.size()) + "\r\n") + inner,
       true},
      {"blank before the colon of Transfer-Encoding", head("Transfer-Encoding : chunked\r\n") + chunked, true},
      {"folded Transfer-Encoding", head("Transfer-Encoding:\r\n chunked\r\n") + chunked, true},
      {"folded with a tab", head("Transfer-Encoding:\r\n\tchunked\r\n") + chunked, true},
      {"folded other header", head("X-Note: a\r\n more text\r\nContent-Length: 10\r\n") + body, true},
      {"other header folded by one word", head("X-A: a\r\n b\r\nContent-Length: 10\r\n") + body, true},
      {"other header folded with a tab", head("X-A: a\r\n\tb\r\nContent-Length: 10\r\n") + body, true},
      {"other header folded twice", head("X-A: a\r\n b\r\n c\r\nContent-Length: 10\r\n") + body, true},
      {"folded line of blanks only", head("X-A: a\r\n  \r\nContent-Length: 10\r\n") + body, true},
      {"empty header folded", head("X-A:\r\n b\r\nContent-Length: 10\r\n") + body, true},
      {"first header folded", "POST / HTTP/1.1\r\nX-A: a\r\n b\r\nHost: x\r\nContent-Length: 10\r\n\r\n" + body,
       true},
      {"last header folded", head("Content-Length: 10\r\nX-A: a\r\n b\r\n") + body, true},
      {"folded with bare line feeds", "POST / HTTP/1.1\nHost: x\nX-A: a\n b\nContent-Length: 10\n\n" + body, true},
      {"blank before the colon of another header", head("X-Note : a\r\nContent-Length: 10\r\n") + body, true},
      {"plain Content-Length", head("Content-Length: 10\r\n") + body, false},
      {"Content-Length without blank after the colon", head("Content-Length:10\r\n") + body, false},
      {"blanks and tabs around values", head("X-A:  \t a b \r\nX-Empty:\r\nX-Blank: \r\nContent-Length:\t10\r\n") + body,
       false},
      {"bare line feeds", "POST / HTTP/1.1\nHost: x\nContent-Length: 10\n\n" + body, false},
      {"plain chunked", head("Transfer-Encoding: chunked\r\n") + chunked, false},
      {"chunked in other case", head("transfer-encoding: Chunked\r\n") + chunked, false},
  };
  for (const auto& c : cases) {
    int fd = httptest::Connect(r.port());
    ASSERT_GE(fd, 0);
    const std::string bytes = c.request + inner;
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Both kinds end in a close: a refused request by the server, the good
    // ones by the pipelined request's "Connection: close".
    std::string got = httptest::ReadAll(fd);
    char b;
    const bool closed = ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    ::close(fd);
    size_t answers = 0;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++answers;
    auto records = r.drain();
    if (c.refused) {
      EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << c.name << ": " << got;
      EXPECT_EQ(answers, 1u) << c.name << ": " << got;
      EXPECT_TRUE(closed) << c.name;
      EXPECT_TRUE(records.empty()) << c.name << ": " << records.size() << " records, first "
                                   << records.front()->Name();
    } else {
      EXPECT_EQ(answers, 2u) << c.name << ": " << got;
      EXPECT_EQ(got.find("HTTP/1.1 200"), 0u) << c.name << ": " << got;
      ASSERT_EQ(records.size(), 2u) << c.name;
      EXPECT_EQ(records[0]->Name(), "outer") << c.name;
      EXPECT_EQ(records[1]->Name(), "inner") << c.name;
    }
  }
  orvlogger::SetCapture(nullptr);
  // Nothing the peer sent reaches the log raw.
  for (const auto& l : cap.debug) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
  for (const auto& l : cap.error) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
}

}  // namespace

namespace {

// Every request of a kept-alive connection is checked, not only its first:
// a fold in the second of three pipelined requests ends the connection
// after the first one's answer, and the third is never read.
TEST(HttpReceiverHostileInput, FoldInALaterRequestOfTheConnectionIsRefused) {
  Running r;
  auto req = [](const std::string& name, const std::string& extra) {
    const std::string body = name + " v=1\n";
    return "POST / HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  int fd = httptest::Connect(r.port());
  ASSERT_GE(fd, 0);
  const std::string bytes = req("first", "") + req("second", "X-A: a\r\n b\r\n") + req("third", "Connection: close\r\n");
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  const std::string got = httptest::ReadAll(fd);
  ::close(fd);
  const size_t second = got.find("HTTP/1.1 ", 1);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_EQ(got.compare(second, 12, "HTTP/1.1 400"), 0) << got;
  EXPECT_EQ(got.find("HTTP/1.1 ", second + 1), std::string::npos) << got;
  auto records = r.drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Name(), "first");
}

// Folds are told apart by where the library keeps a field's name: a header
// block beyond the library's first buffer, arriving in small pieces while
// it grows its buffer, is no fold, and its fields reach the handler whole.
TEST(HttpReceiverHostileInput, LargeHeaderBlockArrivingInPiecesIsServed) {
  Running r(R"("influxdb_compatible":true)");
  int fd = httptest::Connect(r.port());
  ASSERT_GE(fd, 0);
  std::string request = "POST /write HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 200; ++i) request += "X-Filler-" + std::to_string(i) + ":  " + std::string(300, 'v') + "\r\n";
  const std::string body = "big v=1\n";
  request += "Authorization:\t\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (size_t at = 0; at < request.size(); at += 997) {
    const std::string piece = request.substr(at, 997);
    ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
    // A pause now and then so the server reads the block in parts.
    if (at % (997 * 8) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string got = httptest::ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 204", 0), 0u) << got.substr(0, 200);
  auto records = r.drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Name(), "big");
}

}  // namespace
