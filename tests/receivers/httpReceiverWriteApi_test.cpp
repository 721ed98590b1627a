// The HTTP receiver as an InfluxDB write endpoint: the precision parameter,
// 204 for requests in InfluxDB's form, and token authentication, through
// real requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/orvLogger/orvLogger.h"
#include "receivers/httpTestClient.h"

namespace {

using httptest::Running;

TEST(HttpReceiverWriteApi, PrecisionParameterScalesTimeStampsExactly) {
  Running r;
  httptest::Client c;
  struct Case {
    std::string query;
    int64_t stamp, wantNs;
  } cases[] = {
      {"", 1700000000123456789, 1700000000123456789},
      {"?precision=ns", 1700000000123456789, 1700000000123456789},
      {"?precision=n", 1700000000123456789, 1700000000123456789},
      {"?precision=us", 1700000000123456, 1700000000123456000},
      {"?precision=u", 1700000000123456, 1700000000123456000},
      {"?precision=ms", 1700000000123, 1700000000123000000},
      {"?precision=s", 1700000000, 1700000000000000000},
      {"?precision=m", 28333333, 1699999980000000000},
      {"?precision=h", 472222, 1699999200000000000},
      {"?bucket=b&org=o&precision=s", -5, -5000000000},
      {"?precision=", 42, 42},
  };
  for (const auto& cs : cases) {
    auto rep = c.Do("POST", r.url("/api/v2/write" + cs.query), "m v=1 " + std::to_string(cs.stamp) + "\n");
    EXPECT_TRUE(rep.status == 200 || rep.status == 204) << cs.query << " " << rep.status << " " << rep.body;
    auto got = r.drain();
    ASSERT_EQ(got.size(), 1u) << cs.query;
    EXPECT_EQ(orv::UnixNano(got[0]->Time()), cs.wantNs) << cs.query;
  }
  // A time stamp that leaves the nanosecond range in the chosen unit is a
  // decoding failure, not a wrapped time.
  auto over = c.Do("POST", r.url("/?precision=h"), "m v=1 9000000000\n");
  EXPECT_EQ(over.status, 500);
  EXPECT_NE(over.body.find("out of range"), std::string::npos) << over.body;
  for (const char* bad : {"x", "sec", "NS", "mus"}) {
    auto rep = c.Do("POST", r.url(std::string("/?precision=") + bad), "m v=1 1\n");
    EXPECT_EQ(rep.status, 400) << bad;
    EXPECT_EQ(rep.body, std::string("Bad Request: invalid precision \"") + bad +
                            "\": must be one of ns, us, ms, s (or n, u, m, h)\n");
  }
  EXPECT_TRUE(r.drain().empty());
}

TEST(HttpReceiverWriteApi, InfluxFormRequestsGet204OthersKeep200) {
  Running r(R"("path":"/")");
  httptest::Client c;
  struct Case {
    std::string target;
    long status;
  } cases[] = {
      {"/api/v2/write?bucket=b&org=o", 204}, {"/api/v2/write?org=o", 204}, {"/api/v2/write?bucket=b", 204},
      {"/write?db=telegraf", 204},           {"/write?db=", 204},          {"/write", 200},
      {"/?other=1", 200},                    {"/", 200},
  };
  for (const auto& cs : cases) {
    auto rep = c.Do("POST", r.url(cs.target), "m v=1\n");
    EXPECT_EQ(rep.status, cs.status) << cs.target;
    EXPECT_EQ(rep.body, "") << cs.target;
    EXPECT_EQ(r.drain().size(), 1u) << cs.target;
  }
  // A refusal keeps its status whatever the form.
  EXPECT_EQ(c.Do("POST", r.url("/write?db=x"), "m v=\n").status, 500);
  EXPECT_EQ(c.Do("GET", r.url("/write?db=x")).status, 405);
}

TEST(HttpReceiverWriteApi, TokenAndBasicCredentials) {
  orvlogger::Capture cap;
  orvlogger::SetCapture(&cap);
  const bool debugWas = orvlogger::DebugEnabled();
  orvlogger::SetDebug(true);
  const std::string basicOk = "Authorization: Basic bWV0cmljczpzM2NyZXQ=";  // metrics:s3cret
  const std::string basicBad = "Authorization: Basic bWV0cmljczp3cm9uZw==";  // metrics:wrong
  struct Request {
    std::string header;
    long tokenOnly, both, basicOnly;
  } requests[] = {
      {"", 401, 401, 401},
      {"Authorization: Token t0ken-value", 200, 200, 401},
      {"Authorization: Bearer t0ken-value", 200, 200, 401},
      {"Authorization: token t0ken-value", 200, 200, 401},
      {"Authorization: Token t0ken-valu", 401, 401, 401},
      {"Authorization: Token t0ken-value2", 401, 401, 401},
      {"Authorization: Token ", 401, 401, 401},
      {"Authorization: Bearer wrong", 401, 401, 401},
      {basicOk, 401, 200, 200},
      {basicBad, 401, 401, 401},
      {"Authorization: Basic !!!", 401, 401, 401},
  };
  Running tokenOnly(R"("token":"t0ken-value")");
  Running both(R"("token":"t0ken-value","username":"metrics","password":"s3cret")");
  Running basicOnly(R"("username":"metrics","password":"s3cret")");
  for (const auto& rq : requests) {
    std::vector<std::string> h;
    if (!rq.header.empty()) h.push_back(rq.header);
    for (auto [rcv, want] : {std::pair{&tokenOnly, rq.tokenOnly}, std::pair{&both, rq.both},
                             std::pair{&basicOnly, rq.basicOnly}}) {
      httptest::Client c;
      auto rep = c.Do("POST", rcv->url(), "m v=1\n", "", "", false, h);
      EXPECT_EQ(rep.status, want) << rq.header;
      EXPECT_EQ(rep.body, want == 401 ? "Unauthorized\n" : "") << rq.header;
      EXPECT_EQ(rcv->drain().size(), want == 200 ? 1u : 0u) << rq.header;
    }
  }
  orvlogger::SetCapture(nullptr);
  orvlogger::SetDebug(debugWas);
  // The token is never logged, not even at debug level.
  for (const auto* lines : {&cap.debug, &cap.info, &cap.error, &cap.warn})
    for (const auto& l : *lines) EXPECT_EQ(l.find("t0ken"), std::string::npos) << l;
}

}  // namespace
