// The HTTP receiver through real HTTP requests on loopback.

#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/orvCore/admission.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/metricChan.h"
#include "receivers/httpReceiver.h"
#include "receivers/httpTestClient.h"
#include "support/testProcess.h"
#include "support/harness.h"

namespace {

using testsupport::FreePort;
using testsupport::TcpOpen;
using testsupport::WaitFor;

using httptest::Running;

// Checks what a sender sees (status, body, connection use) and what reaches the queue behind the
// receiver. The request tests start a receiver through Running, post lines of text and, where
// records matter, empty the queue with drain(). drain() takes what is queued at that moment and
// does not wait, so records must be queued before the reply arrives. A count after drain() covers
// the requests sent since the previous drain of the same Running. Tests that look at log entries
// stop the capture before they read them.
TEST(HttpReceiver, ConfigurationChecks) {
  harness::LogCapture cap;
  struct Case {
    // err is searched for as a part of the message, so "of type bool" pins only the end of the
    // text.
    std::string raw, err;
  } cases[] = {
      {R"({"type":"http","port":""})", "not all configuration variables set required by HttpReceiver"},
      {R"({"type":"http","username":"u"})", "basic authentication requires password"},
      {R"({"type":"http","password":"p"})", "basic authentication requires username"},
      {R"({"type":"http","port":8080})", "json: cannot unmarshal number into field \"port\" of type string"},
      {R"({"type":"http","keep_alives_enabled":"yes"})", "of type bool"},
  };
  for (const auto& c : cases) {
    auto [r, err] = receivers::NewHttpReceiver("bad", c.raw);
    EXPECT_FALSE(r) << c.raw;
    EXPECT_NE(err.message().find(c.err), std::string::npos) << c.raw << " -> " << err.message();
  }
  cap.Stop();
  // A wrong kind is reported as a config error under the display name.
  ASSERT_FALSE(cap.Errors().empty());
  // back() belongs to the last table row, so a row with a wrong JSON kind has to stay last; the
  // text expected below fits no other sort of error.
  EXPECT_NE(cap.Errors().back().find("[HttpReceiver(bad)|"), std::string::npos);
  EXPECT_NE(cap.Errors().back().find("] [Error reading config: json: cannot unmarshal"), std::string::npos);

  // Unknown keys are ignored; an unparsable idle timeout too.
  auto [ok, err] = receivers::NewHttpReceiver("ok", R"({"type":"http","whatever":1,"idle_timeout":"later"})");
  EXPECT_TRUE(ok) << err.message();
  EXPECT_EQ(ok->Name(), "HttpReceiver(ok)");
}

TEST(HttpReceiver, PostOfLinesBecomesRecordsWithSourceAndValueKinds) {
  Running r;
  httptest::Client c;
  auto rep = c.Do("POST", r.url(), "cpu,host=a,type=node user=5i,sys=5u,idle=5,on=t,s=\"x y\" 1700000000000000001\n"
                                   "mem free=1.5\n");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "");
  auto got = r.drain();
  ASSERT_EQ(got.size(), 2u);
  const auto& m = *got[0];
  EXPECT_EQ(m.Name(), "cpu");
  EXPECT_EQ(m.GetTag("host").first, "a");
  EXPECT_EQ(m.GetTag("type").first, "node");
  EXPECT_EQ(m.GetMeta("source").first, "HttpReceiver(test)");
  EXPECT_EQ(orvmetric::KindOf(m.GetField("user").first), orvmetric::ValueKind::Int64);
  EXPECT_EQ(orvmetric::KindOf(m.GetField("sys").first), orvmetric::ValueKind::Uint64);
  EXPECT_EQ(orvmetric::KindOf(m.GetField("idle").first), orvmetric::ValueKind::Float64);
  EXPECT_EQ(m.GetField("on").first, orvmetric::FieldValue(true));
  EXPECT_EQ(m.GetField("s").first, orvmetric::FieldValue(std::string("x y")));
  EXPECT_EQ(orvcore::UnixNano(m.Time()), 1700000000000000001LL);
  // A line without time stamp carries the zero time.
  EXPECT_TRUE(orvcore::IsZero(got[1]->Time()));
  EXPECT_EQ(got[1]->GetMeta("source").first, "HttpReceiver(test)");
}

// While the sinks cannot take more, a post is refused before its body
// becomes records, and the sender is told when to come back; a refusal
// that is only about room never hides a request's own fault.
TEST(HttpReceiver, PostsAreRefusedWhileAdmissionIsBlocked) {
  Running r;
  httptest::Client c;
  const std::string url = r.url("/api/v2/write?org=o&bucket=b");
  orvcore::SetAdmissionBlocked("x", true);
  harness::LogCapture cap;
  for (int i = 0; i < 2; ++i) {
    auto rep = c.Do("POST", url, "cpu v=1 1\ncpu v=2 2\n");
    EXPECT_EQ(rep.status, 503);
    EXPECT_NE(rep.headers.find("Retry-After: " + std::to_string(orvcore::kAdmissionRetryAfter.count()) + "\r\n"),
              std::string::npos)
        << rep.headers;
  }
  EXPECT_TRUE(r.drain().empty());
  EXPECT_EQ(c.Do("GET", url).status, 405);
  EXPECT_EQ(c.Do("POST", r.url("/api/v2/write?precision=x"), "cpu v=1 1\n").status, 400);

  orvcore::SetAdmissionBlocked("x", false);
  auto rep = c.Do("POST", url, "cpu v=1 1\ncpu v=2 2\n");
  EXPECT_EQ(rep.status, 204);
  EXPECT_EQ(rep.headers.find("Retry-After"), std::string::npos);
  EXPECT_EQ(r.drain().size(), 2u);
  cap.Stop();
  // One entry when refusing starts, naming who blocks, and one when it ends.
  int refusing = 0, again = 0;
  for (const auto& l : cap.Infos()) {
    if (l.find("refusing posts with 503 while the sinks cannot take more records: x]") != std::string::npos) ++refusing;
    if (l.find("accepting posts again") != std::string::npos) ++again;
  }
  EXPECT_EQ(refusing, 1);
  EXPECT_EQ(again, 1);
}

TEST(HttpReceiver, MethodsOtherThanPostAreRefused) {
  Running r;
  httptest::Client c;
  for (const char* method : {"GET", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    // Client::Do attaches the body only to POST, PUT and PATCH; here GET, DELETE and OPTIONS go
    // out without it.
    auto rep = c.Do(method, r.url(), "m v=1\n");
    EXPECT_EQ(rep.status, 405) << method;
    EXPECT_EQ(rep.body, "Method Not Allowed\n") << method;
  }
  // A reply to HEAD carries no body, so only the status can be compared.
  EXPECT_EQ(c.Do("HEAD", r.url()).status, 405);
  // PUT and PATCH did send a valid line, so an empty queue shows that a refused body is not
  // decoded into records.
  EXPECT_TRUE(r.drain().empty());
}

TEST(HttpReceiver, PathMatching) {
  // A configured path without a final slash matches exactly, and "write" is served as /write. One
  // that ends in a slash also takes what lies below it: "/api/" accepts /api/v2/write but not
  // /api. An empty path accepts every path tried here.
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, long>> requests;
  } cases[] = {
      {"write", {{"/write", 200}, {"/other", 404}, {"/write/x", 404}, {"/", 404}}},
      {"/api/", {{"/api/", 200}, {"/api/v2/write", 200}, {"/api", 404}, {"/x/api/", 404}}},
      {"", {{"/", 200}, {"/anything/at/all", 200}}},
  };
  for (const auto& cs : cases) {
    // The path is fixed when a receiver is built, so each row needs a receiver of its own.
    Running r("\"path\":\"" + cs.path + "\"");
    httptest::Client c;
    for (const auto& [p, status] : cs.requests) {
      auto rep = c.Do("POST", r.url(p), "m v=1\n");
      EXPECT_EQ(rep.status, status) << cs.path << " " << p;
    }
    // A refused path takes no record, and a GET to a foreign path is a 404 too.
    EXPECT_EQ(c.Do("GET", r.url("/nowhere/")).status, cs.path.empty() ? 405 : 404);
  }
}

TEST(HttpReceiver, BasicAuthentication) {
  Running r(R"("username":"metrics","password":"s3cret")");
  httptest::Client c;
  // "s3cret2" and "s3cre" differ from the password only in length, which catches a comparison that
  // stops at the shorter text.
  struct Case {
    std::string user, pass;
    long status;
  } cases[] = {
      {"", "", 401}, {"metrics", "wrong", 401}, {"other", "s3cret", 401}, {"metrics", "s3cret2", 401},
      {"metrics", "s3cre", 401}, {"metrics", "s3cret", 200},
  };
  for (const auto& cs : cases) {
    // With both user and password empty, Client::Do sets no credentials at all, so the first row
    // covers a request without them.
    auto rep = c.Do("POST", r.url(), "m v=1\n", cs.user, cs.pass);
    EXPECT_EQ(rep.status, cs.status) << cs.user << ":" << cs.pass;
    if (cs.status == 401) {
      EXPECT_EQ(rep.body, "Unauthorized\n");
    }
  }
  // All six requests carried the same valid line; one record means the five refused ones left
  // nothing behind.
  EXPECT_EQ(r.drain().size(), 1u);
}

TEST(HttpReceiver, MalformedBodyKeepsEarlierLinesAndAnswers500) {
  harness::LogCapture cap;
  Running r;
  httptest::Client c;
  struct Case {
    std::string body, prefix;
    // Number of records from the lines before the bad one. In the first row a is kept, b fails and
    // c, though valid, is no longer taken, which gives 1.
    size_t kept;
  } cases[] = {
      {"a v=1\nb v=\nc v=3\n", "ServerHttp: Failed to decode field: ", 1},
      {"a v=1\nb,t v=2\n", "ServerHttp: Failed to decode", 1},
      {"a v=1\nb v=1 notatime\n", "ServerHttp: Failed to decode time stamp: ", 1},
      {",t=1 v=1\n", "ServerHttp: Failed to decode", 0},
  };
  for (const auto& cs : cases) {
    auto rep = c.Do("POST", r.url(), cs.body);
    EXPECT_EQ(rep.status, 500) << cs.body;
    // rfind with position 0 tests for a prefix: it yields 0 only if the body starts with the text.
    EXPECT_EQ(rep.body.rfind(cs.prefix, 0), 0u) << rep.body;
    EXPECT_EQ(rep.body.back(), '\n');
    // Draining in each round keeps the records of one row out of the count of the next.
    EXPECT_EQ(r.drain().size(), cs.kept) << cs.body;
  }
  // The position points at the body's line, also far into a large body.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "m,host=node" + std::to_string(i) + " v=" + std::to_string(i) + "i\n";
  big += "broken v=\n";
  auto rep = c.Do("POST", r.url(), big);
  EXPECT_EQ(rep.status, 500);
  EXPECT_NE(rep.body.find("at line 20001:"), std::string::npos) << rep.body;
  EXPECT_EQ(r.drain().size(), 20000u);
  // The connection still serves the next request properly.
  EXPECT_EQ(c.Do("POST", r.url(), "ok v=1\n").status, 200);
  EXPECT_EQ(r.drain().size(), 1u);
  cap.Stop();
  bool logged = false;
  // Both texts must stand in the same entry, so that the message is tied to this receiver's
  // display name.
  for (const auto& l : cap.Errors())
    logged = logged || (l.find("[HttpReceiver(test)|") != std::string::npos &&
                        l.find("] [ServerHttp: Failed to decode field:") != std::string::npos);
  EXPECT_TRUE(logged);
}

TEST(HttpReceiver, LargeAndChunkedBodiesArriveWholeAndInOrder) {
  Running r;
  httptest::Client c;
  std::string body;
  for (int i = 0; i < 50000; ++i)
    body += "m,host=n" + std::to_string(i % 7) + " v=" + std::to_string(i) + "i,s=\"a\\\"b\" " +
            std::to_string(1700000000000000000LL + i) + "\n";
  // The same bytes go out first with a stated length and then in chunks; both ways must give the
  // same records.
  for (bool chunked : {false, true}) {
    auto rep = c.Do("POST", r.url(), body, "", "", chunked);
    EXPECT_EQ(rep.status, 200) << rep.body;
    auto got = r.drain();
    ASSERT_EQ(got.size(), 50000u);
    // Looks at 51 of the 50000 records. As v equals the index, a lost, doubled or swapped line
    // before a sampled position shows up as a wrong value.
    for (int i = 0; i < 50000; i += 997) {
      EXPECT_EQ(got[i]->GetField("v").first, orvmetric::FieldValue(int64_t(i)));
      // On the wire the text is a\"b; the backslash only protects the quote and must be gone from
      // the value.
      EXPECT_EQ(got[i]->GetField("s").first, orvmetric::FieldValue(std::string("a\"b")));
    }
  }
}

TEST(HttpReceiver, TextFieldsWithLineFeedsSurviveAnyCutOfTheBody) {
  harness::LogCapture cap;
  Running r;
  httptest::Client c;
  // Bodies arrive in pieces; some pieces end inside a quoted text that holds
  // line feeds. Varying line lengths put the cuts everywhere.
  std::string body;
  const int n = 4000;
  for (int i = 0; i < n; ++i)
    body += "m,i=" + std::to_string(i) + " s=\"a\n" + std::string(i % 37, 'x') + "\n\nb\" " + std::to_string(i) + "\n";
  auto rep = c.Do("POST", r.url(), body);
  EXPECT_EQ(rep.status, 200) << rep.body;
  auto got = r.drain();
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i += 101) {
    EXPECT_EQ(got[i]->GetField("s").first, orvmetric::FieldValue("a\n" + std::string(i % 37, 'x') + "\n\nb")) << i;
    EXPECT_EQ(orvcore::UnixNano(got[i]->Time()), i);
  }
  // Line numbers count the line feeds inside texts too.
  rep = c.Do("POST", r.url(), body + "bad v=\n");
  EXPECT_EQ(rep.status, 500);
  EXPECT_NE(rep.body.find("at line " + std::to_string(4 * n + 1) + ":"), std::string::npos) << rep.body;
  EXPECT_EQ(r.drain().size(), static_cast<size_t>(n));
  cap.Stop();
}

std::string gzip(const std::string& in) {
  z_stream z{};
  // 31 is the window size 15 plus 16, which tells zlib to write a gzip header and trailer instead
  // of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that the single deflate call with Z_FINISH can write everything.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts off the unused zero bytes, which would otherwise be sent after the gzip data. total_out
  // has to be read before deflateEnd.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(HttpReceiver, GzipBodyIsDecompressed) {
  Running r;
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "m v=" + std::to_string(i) + "i\n";
  std::string packed = gzip(body);
  CURL* h = curl_easy_init();
  struct curl_slist* hdrs = curl_slist_append(nullptr, "Content-Encoding: gzip");
  std::string url = r.url();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  // libcurl keeps this pointer and makes no copy, so packed must stay alive and unchanged until
  // the transfer is over. The size is set apart because compressed data may hold zero bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, packed.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(packed.size()));
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle only refers to the header list, so it may be freed no earlier than after the
  // transfer.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  EXPECT_EQ(status, 200);
  auto got = r.drain();
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got[999]->GetField("v").first, orvmetric::FieldValue(int64_t(999)));
}

// A body of several gzip members is read member after member, as gzip
// tools read it; bytes after a member that start no valid one are refused,
// after the records of the members before them.
TEST(HttpReceiver, GzipBodyOfSeveralMembersIsReadWhole) {
  Running r;
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "m v=" + std::to_string(i) + "i\n";
  const std::string one = gzip("first v=1i\n"), big = gzip(many);
  struct Case {
    std::string name, body;
    bool chunked;
    long status;
    std::string answer;
    size_t records;
  } cases[] = {
      {"two members", one + big, false, 200, "", 1001},
      {"two members, chunked", one + big, true, 200, "", 1001},
      {"a member of nothing between", one + gzip("") + big, false, 200, "", 1001},
      {"garbage after a member", one + "garbage", false, 400, "Bad Request: invalid gzip body\n", 1},
      {"the head of a member after a member", one + big.substr(0, 12), false, 400,
       "Bad Request: incomplete gzip body\n", 1},
      {"one byte after a member", one + "\x1f", false, 400, "Bad Request: incomplete gzip body\n", 1},
  };
  httptest::Client c;
  for (const auto& k : cases) {
    auto rep = c.Do("POST", r.url(), k.body, "", "", k.chunked, {"Content-Encoding: gzip"});
    EXPECT_EQ(rep.status, k.status) << k.name << ": " << rep.body;
    EXPECT_EQ(rep.body, k.answer) << k.name;
    auto got = r.drain();
    ASSERT_EQ(got.size(), k.records) << k.name;
    EXPECT_EQ(got[0]->Name(), "first") << k.name;
    if (k.records > 1) {
      EXPECT_EQ(got.back()->GetField("v").first, orvmetric::FieldValue(int64_t(999))) << k.name;
    }
  }
}

TEST(HttpReceiver, KeepAliveReusesTheConnectionUnlessDisabled) {
  {
    Running r;
    httptest::Client c;
    EXPECT_EQ(c.Do("POST", r.url(), "m v=1\n").newConnections, 1);
    // The easy handle keeps its connection from one Do to the next, so 0 new connections means the
    // server left it open.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c.Do("POST", r.url(), "m v=1\n").newConnections, 0);
    // A refusal before the body was read keeps the connection usable, too.
    auto ref = c.Do("GET", r.url());
    EXPECT_EQ(ref.status, 405);
    EXPECT_EQ(c.Do("POST", r.url(), "m v=1\n").status, 200);
  }
  {
    Running r(R"("keep_alives_enabled":false)");
    httptest::Client c;
    // The same client now has to connect anew for each request, since the server ends the
    // connection after every reply.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Do("POST", r.url(), "m v=1\n").newConnections, 1);
  }
}

TEST(HttpReceiver, BadInputNeverBreaksTheServer) {
  harness::LogCapture cap;
  Running r;
  httptest::Client c;
  // A fixed seed gives the same bodies in every run, so a failure can be repeated.
  std::mt19937 rng(42);
  const std::string valid = "cpu,host=a\\ b,type=node user=5i,s=\"q\\\"x\",f=1.5e3,b=false 1700000000000000000\n";
  // Mostly characters with a meaning in the line format, plus bytes that are not valid UTF-8, so
  // that random bodies get past the first character more often.
  const std::string alphabet = "abc =,\\\"\n\t#0123456789.-+eEiu\xff\xc3(";
  for (int i = 0; i < 100; ++i) {
    std::string body;
    size_t n = rng() % 300;
    for (size_t k = 0; k < n; ++k) body += alphabet[rng() % alphabet.size()];
    auto rep = c.Do("POST", r.url(), body);
    // Random bytes may happen to be acceptable, so both answers are right; a dropped connection
    // would leave the status at 0 and fail.
    EXPECT_TRUE(rep.status == 200 || rep.status == 500) << rep.status;
  }
  // Every truncation of a valid line.
  for (size_t cut = 0; cut <= valid.size(); ++cut) {
    auto rep = c.Do("POST", r.url(), valid.substr(0, cut));
    EXPECT_TRUE(rep.status == 200 || rep.status == 500) << cut;
  }
  // Invalid UTF-8 in every position of a line.
  for (const char* bad : {"c\xff v=1\n", "c,t=\xc3 v=1\n", "c \xfe=1\n", "c s=\"\xc3\x28\"\n"}) {
    auto rep = c.Do("POST", r.url(), bad);
    EXPECT_TRUE(rep.status == 200 || rep.status == 500) << bad;
  }
  // A long line is fine; an endless one is cut off with an error.
  std::string longLine = "m s=\"" + std::string(200000, 'x') + "\"\n";
  EXPECT_EQ(c.Do("POST", r.url(), longLine).status, 200);
  // A long text made of many short lines is one line, decoded in linear time.
  std::string multi = "m s=\"";
  // 300000 pieces of 10 bytes make a text of about 3 MB that must still pass, while the 5 MiB
  // without a line feed below must not.
  for (int i = 0; i < 300000; ++i) multi += "abcdefghi\n";
  multi += "\"\n";
  EXPECT_EQ(c.Do("POST", r.url(), multi).status, 200);
  std::string endless(5 * 1024 * 1024, 'x');
  auto rep = c.Do("POST", r.url(), endless);
  EXPECT_EQ(rep.status, 500);
  EXPECT_EQ(rep.body.rfind("ServerHttp: Failed to decode: at line 1", 0), 0u) << rep.body.substr(0, 200);
  // Throws away the records of the accepted bodies, so that the last count sees only the "alive"
  // line.
  r.drain();
  cap.Stop();
  // Still serving.
  httptest::Client c2;
  EXPECT_EQ(c2.Do("POST", r.url(), "alive v=1\n").status, 200);
  EXPECT_EQ(r.drain().size(), 1u);
}

TEST(HttpReceiver, PortInUseIsLoggedAndCloseStillReturns) {
  Running first;
  harness::LogCapture cap;
  auto [r, err] = receivers::NewHttpReceiver(
      "second", R"({"type":"http","address":"127.0.0.1","port":")" + std::to_string(first.port()) + "\"}");
  ASSERT_TRUE(r) << err.message();
  (void)r->Start();
  // Close returns once serving has ended, which it does at once here.
  r->Close();
  cap.Stop();
  bool logged = false;
  for (const auto& l : cap.Errors())
    logged = logged || (l.find("[HttpReceiver(second)|") != std::string::npos &&
                        l.find("address already in use") != std::string::npos);
  EXPECT_TRUE(logged) << ::testing::PrintToString(cap.Errors());
}

}  // namespace
