// The HTTP receiver as an InfluxDB write endpoint: the precision parameter,
// 204 and partial writes for requests in InfluxDB's form, the probes of
// InfluxDB's clients, and the credential forms, through real requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/orvConfig/configBinder.h"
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
    EXPECT_EQ(orvcore::UnixNano(got[0]->Time()), cs.wantNs) << cs.query;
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
  // A refusal keeps its status whatever the form; a bad line in InfluxDB's
  // form is the client's fault (400, see below).
  EXPECT_EQ(c.Do("POST", r.url("/write?db=x"), "m v=\n").status, 400);
  EXPECT_EQ(c.Do("GET", r.url("/write?db=x")).status, 405);
}

std::vector<std::string> names(const std::vector<orvmetric::OrvMetricPtr>& recs) {
  std::vector<std::string> n;
  for (const auto& m : recs) n.push_back(std::string(m->Name()));
  return n;
}

// InfluxDB keeps the good lines of a body and answers 400, which its clients
// do not send again; a 500 would make them resend the good lines twice.
TEST(HttpReceiverWriteApi, BadLinesInInfluxFormArePartialWrites) {
  Running r(R"("path":"/","max_fields":2)");
  httptest::Client c;
  const std::string body = "a v=1\nb v=\nc v=3\nd x=1,y=2,z=3\ne v=5\n";
  for (const char* target : {"/api/v2/write?bucket=b&org=o", "/write?db=x"}) {
    auto rep = c.Do("POST", r.url(target), body);
    EXPECT_EQ(rep.status, 400) << target;
    EXPECT_NE(rep.headers.find("Content-Type: application/json"), std::string::npos) << rep.headers;
    auto j = orvconfig::json::parse(rep.body);
    const std::string want =
        "partial write: ServerHttp: Failed to decode field: at line 2:5: missing value for field \"v\" dropped=2";
    EXPECT_EQ(j.value("error", ""), want) << rep.body;
    EXPECT_EQ(j.value("message", ""), want) << rep.body;
    EXPECT_EQ(j.value("code", ""), "invalid") << rep.body;
    EXPECT_EQ(names(r.drain()), (std::vector<std::string>{"a", "c", "e"})) << target;
  }
  // A plain request keeps stopping at the first bad line with 500.
  auto plain = c.Do("POST", r.url("/"), body);
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body.rfind("ServerHttp: Failed to decode field: at line 2:5", 0), 0u) << plain.body;
  EXPECT_EQ(names(r.drain()), (std::vector<std::string>{"a"}));
}

TEST(HttpReceiverWriteApi, InfluxPathsAndProbesBesideTheConfiguredPath) {
  Running r(R"("path":"/ingest","influxdb_compatible":true,"token":"t0k")");
  Running off(R"("path":"/ingest")");
  httptest::Client c;
  const std::vector<std::string> auth{"Authorization: Token t0k"};
  struct Case {
    std::string method, target;
    long status;
    std::string body;  // a part of it; "" : empty
  } cases[] = {
      {"GET", "/ping", 204, ""},
      {"HEAD", "/ping", 204, ""},
      {"GET", "/ping?verbose=true", 200, R"({"version":"1.8.10"})"},
      {"POST", "/ping", 405, "Method Not Allowed"},
      {"GET", "/health", 200, R"("status":"pass")"},
      {"GET", "/ready", 200, R"("status":"ready")"},
      {"POST", "/query?q=CREATE+DATABASE+%22telegraf%22", 200, "{\"results\":[{\"statement_id\":0}]}\n"},
      {"GET", "/query?q=create%20database%20x", 200, "{\"results\":[{\"statement_id\":0}]}\n"},
      {"GET", "/query?q=SELECT+*+FROM+m", 501, "takes writes only"},
      {"GET", "/query", 400, "missing required parameter"},
      {"POST", "/query", 400, "missing required parameter"},
      {"POST", "/write?db=x", 204, ""},
      {"POST", "/write", 204, ""},
      {"POST", "/api/v2/write?bucket=b", 204, ""},
      {"POST", "/ingest", 200, ""},
      {"POST", "/other", 404, "404 page not found"},
  };
  for (const auto& cs : cases) {
    auto rep = c.Do(cs.method, r.url(cs.target), cs.method == "POST" ? "m v=1\n" : "", "", "", false, auth);
    EXPECT_EQ(rep.status, cs.status) << cs.method << " " << cs.target << " " << rep.body;
    if (cs.body.empty()) {
      EXPECT_EQ(rep.body, "") << cs.target;
    } else {
      EXPECT_NE(rep.body.find(cs.body), std::string::npos) << cs.target << ": " << rep.body;
    }
    if (cs.status < 300 && cs.target != "/ingest") {
      EXPECT_NE(rep.headers.find("X-Influxdb-Version: 1.8.10"), std::string::npos) << cs.target << rep.headers;
    }
  }
  EXPECT_EQ(r.drain().size(), 4u);
  // A query posted as a form, as some 1.x clients send it.
  for (auto [form, status] : {std::pair{"q=CREATE+DATABASE+%22m%22&db=x", 200L},
                              std::pair{"db=x&q=SHOW%20DATABASES", 501L}, std::pair{"db=x", 400L}}) {
    auto rep = c.Do("POST", r.url("/query"), form, "", "", false,
                    {auth[0], "Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(rep.status, status) << form << " " << rep.body;
  }
  // The probes need no credentials, the query does.
  EXPECT_EQ(c.Do("GET", r.url("/ping")).status, 204);
  EXPECT_EQ(c.Do("GET", r.url("/query?q=CREATE+DATABASE+x")).status, 401);
  // Without the mode the receiver answers its own path only.
  EXPECT_EQ(c.Do("GET", off.url("/ping")).status, 404);
  EXPECT_EQ(c.Do("POST", off.url("/write?db=x"), "m v=1\n").status, 404);
}

// InfluxDB's clients send user and password as the query parameters u and p
// (1.x) or as "Token user:password" (2.x's 1.x compatibility); p may also
// carry the token.
TEST(HttpReceiverWriteApi, InfluxCredentialForms) {
  orvlogger::Capture cap;
  orvlogger::SetCapture(&cap);
  Running basic(R"("username":"metrics","password":"s3cret")");
  Running token(R"("token":"t0ken-value")");
  struct Case {
    std::string query, header;
    long basicWant, tokenWant;
  } cases[] = {
      {"?db=x&u=metrics&p=s3cret", "", 204, 401},
      {"?db=x&u=metrics&p=wrong", "", 401, 401},
      {"?db=x&u=other&p=s3cret", "", 401, 401},
      {"?db=x&p=s3cret", "", 401, 401},
      {"?db=x&u=x&p=t0ken-value", "", 401, 204},
      {"?db=x", "Authorization: Token metrics:s3cret", 204, 401},
      {"?db=x", "Authorization: Token metrics:wrong", 401, 401},
      {"?db=x", "Authorization: Bearer metrics:s3cret", 401, 401},
  };
  for (const auto& cs : cases) {
    std::vector<std::string> h;
    if (!cs.header.empty()) h.push_back(cs.header);
    for (auto [rcv, want] : {std::pair{&basic, cs.basicWant}, std::pair{&token, cs.tokenWant}}) {
      httptest::Client c;
      auto rep = c.Do("POST", rcv->url("/write" + cs.query), "m v=1\n", "", "", false, h);
      EXPECT_EQ(rep.status, want) << cs.query << " " << cs.header;
      EXPECT_EQ(rcv->drain().size(), want == 204 ? 1u : 0u) << cs.query << " " << cs.header;
    }
  }
  orvlogger::SetCapture(nullptr);
  for (const auto* lines : {&cap.debug, &cap.info, &cap.error, &cap.warn})
    for (const auto& l : *lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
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
