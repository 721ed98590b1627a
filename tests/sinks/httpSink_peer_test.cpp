// The HTTP sink against a loopback HTTP server that records requests and
// answers with chosen statuses, after delays or not at all.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/dropCount.h"
#include "sinks/httpSink.h"
#include "sinks/sinkManager.h"
#include "support/harness.h"
#include "sinks/sinkDriver.h"
#include "support/recordingServer.h"
#include "support/testProcess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Lines;
using testsupport::RecordingServer;

// The tests add a small index to this number of nanoseconds, so records get consecutive time
// stamps and a mix-up of two records shows in the encoded text.
constexpr int64_t kBase = 1766372400000000000;  // 2025-12-22 03:00:00 UTC

// The index i serves as both the value and the nanosecond offset from kBase, so rec(i) and line(i)
// describe the same record. Metadata is not part of line(i); a test that turns it into tags spells
// out the expected text itself.
orvmetric::OrvMetricPtr rec(int i, orvmetric::MetaMap meta = {}) {
  auto [m, err] = orvmetric::New("cpu_load", orvmetric::TagMap{{"hostname", "n1"}, {"type", "node"}}, meta,
                                 orvmetric::FieldMap{{"value", orvmetric::Value(int64_t(i))}},
                                 orvcore::FromUnixNano(kBase + i));
  return m;
}

// Line protocol text that rec(i) must encode to, without the closing newline. The suffix i marks
// an integer value: line(2) is "cpu_load,hostname=n1,type=node value=2i 1766372400000000002".
std::string line(int i) {
  return "cpu_load,hostname=n1,type=node value=" + std::to_string(i) + "i " + std::to_string(kBase + i);
}

// Uses EXPECT rather than ASSERT because a fatal gtest assertion can stand only in a function
// returning void. Tests that need the result of New itself call it directly.
std::unique_ptr<sinks::Sink> makeSink(const std::string& cfg) {
  auto [s, err] = sinks::HttpSink::New("test", cfg);
  EXPECT_FALSE(err) << err.message();
  return testsupport::Driven(std::move(s));
}

// The extra text is a run of JSON members without braces, such as "flush_delay": "0s". The comma
// is added only when there is something to follow it, since JSON allows no trailing comma.
std::string cfgFor(const RecordingServer& srv, const std::string& extra) {
  return R"({"type": "http", "url": ")" + srv.URL("/write") + "\"" + (extra.empty() ? "" : ", " + extra) + "}";
}

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Whether a client socket on local port clientPort to serverPort is established.
bool established(int clientPort, int serverPort) {
  // Linux lists IPv4 sockets here, one per line after a heading. Over loopback both ends of a
  // connection appear, so the local port must be the client's and the remote port the server's;
  // the server's own end has them the other way round.
  std::ifstream f("/proc/net/tcp");
  std::string l;
  std::getline(f, l);
  while (std::getline(f, l)) {
    std::istringstream is(l);
    std::string sl, local, remote, st;
    is >> sl >> local >> remote >> st;
    // Addresses are written as hexadecimal IP, colon, hexadecimal port: an entry ending in ":1F90"
    // yields 8080.
    auto port = [](const std::string& a) { return std::stoi(a.substr(a.find(':') + 1), nullptr, 16); };
    if (port(local) == clientPort && port(remote) == serverPort && st == "01") return true;
  }
  return false;
}

// Runs with no flush_delay in the configuration, so it pins down the default. The time is measured
// from just before the first write to the arrival at the server, and all 20 records must come in
// one body in the order written.
TEST(HttpSinkPeer, DefaultSettingsPostOneBatchFiveSecondsAfterTheFirstRecord) {
  RecordingServer srv;
  auto s = makeSink(cfgFor(srv, ""));
  auto first = Clock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(s->Write(rec(i)));
    std::this_thread::sleep_for(40ms);  // 20 records spread over most of a second
  }
  // The writes take about 0.8 s, well inside the delay, so nothing may have been posted yet.
  EXPECT_EQ(srv.Count(), 0u);
  ASSERT_TRUE(srv.WaitForCount(1, 8s));
  auto reqs = srv.Requests();
  double after = secondsBetween(first, reqs[0].at);
  EXPECT_GE(after, 4.9);
  EXPECT_LT(after, 6.0);
  auto lines = Lines(reqs[0].body);
  ASSERT_EQ(lines.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i], line(i));
  EXPECT_EQ(reqs[0].body.back(), '\n');
  EXPECT_EQ(reqs[0].path, "/write");
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(reqs[0].body.size()));
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  s->Close();
  // The buffer was empty at Close, and an empty buffer must not cause a post.
  EXPECT_EQ(srv.Count(), 1u);
}

// The answer takes 300 ms and the flush delay is 200 ms, so the third record is written while the
// first post is still open. It must neither join that post nor wait for its answer before the
// timer is armed.
TEST(HttpSinkPeer, RecordsWrittenDuringAPostGoWithTheNextBatch) {
  RecordingServer srv;
  srv.SetPostDelay(300ms);
  harness::LogCapture log(true);
  auto s = makeSink(cfgFor(srv, R"("flush_delay": "200ms")"));
  auto t0 = Clock::now();
  ASSERT_FALSE(s->Write(rec(0)));
  ASSERT_FALSE(s->Write(rec(1)));
  ASSERT_TRUE(srv.WaitForCount(1, 3s));
  // The post runs on a sender thread: the next record arms the next flush at
  // once, and goes in the next post.
  auto armed = Clock::now();
  ASSERT_FALSE(s->Write(rec(2)));
  EXPECT_EQ(log.CountDebug("Write(): Restarting flush timer"), 1u);
  ASSERT_TRUE(srv.WaitForCount(2, 3s));
  auto reqs = srv.Requests();
  // Both lower bounds sit 10 ms below the configured 200 ms to leave room for clock rounding. The
  // second is measured from the later write, which shows that it got a full delay of its own.
  EXPECT_GE(secondsBetween(t0, reqs[0].at), 0.19);
  EXPECT_GE(secondsBetween(armed, reqs[1].at), 0.19);
  EXPECT_EQ(Lines(reqs[0].body), (std::vector<std::string>{line(0), line(1)}));
  EXPECT_EQ(Lines(reqs[1].body), (std::vector<std::string>{line(2)}));
  s->Close();
  // The first record creates the timer and the third restarts it; the second finds it already
  // armed and logs neither. Both flushes come from the timer, so Close adds no post.
  EXPECT_EQ(log.CountDebug("Write(): Starting new flush timer"), 1u);
  EXPECT_EQ(log.CountDebug("Starting flush triggered by flush timer"), 2u);
  EXPECT_EQ(srv.Count(), 2u);
}

TEST(HttpSinkPeer, NoDelayPostsEveryRecordAlone) {
  RecordingServer srv;
  auto s = makeSink(cfgFor(srv, R"("flush_delay": "0s")"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(s->Write(rec(i)));
    // Waiting here before the next write ties each record to its own post, so the bodies can be
    // compared by index.
    ASSERT_TRUE(srv.WaitForCount(size_t(i + 1), 3s));  // one post per record
  }
  auto reqs = srv.Requests();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].body, line(i) + "\n");
  // One kept-alive connection serves all posts.
  EXPECT_EQ(reqs[0].remotePort, reqs[2].remotePort);
  s->Close();
}

// Covers a token alone, a user name with password, and both together, where basic authentication
// wins. The basic value is the base64 form of user name, colon and password, here "u:p:w"; a colon
// inside the password is kept as it is.
TEST(HttpSinkPeer, AuthorizationHeader) {
  struct Case {
    std::string extra, header;
  } cases[] = {
      {R"("jwt": "tok.en")", "Bearer tok.en"},
      {R"("username": "u", "password": "p:w")", "Basic dTpwOnc="},
      {R"("jwt": "tok.en", "username": "u", "password": "p:w")", "Basic dTpwOnc="},
  };
  for (const auto& c : cases) {
    RecordingServer srv;
    // The capture has to exist before the sink does, so that entries written while the
    // configuration is read are searched for credentials too.
    harness::LogCapture log(true);
    auto s = makeSink(cfgFor(srv, R"("flush_delay": "0s", )" + c.extra));
    ASSERT_FALSE(s->Write(rec(1)));
    // No wait for the server is needed: Close returns only after the record has been posted, and
    // the request count below relies on that.
    s->Close();
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.extra;
    EXPECT_EQ(reqs[0].Header("Authorization"), c.header) << c.extra;
    // Credentials never reach the log.
    for (const auto* v : {&log.Entries().debug, &log.Entries().error, &log.Entries().info})
      for (const auto& e : *v) {
        EXPECT_EQ(e.find("tok.en"), std::string::npos) << e;
        EXPECT_EQ(e.find("p:w"), std::string::npos) << e;
      }
  }
}

// No server: the quick attempts of "max_retries" with their pauses, one
// error entry however often it fails, and the batch waits; at shutdown it is
// counted as not delivered.
TEST(HttpSinkPeer, NoServerGivesOneErrorAndKeepsTheBatchUntilShutdown) {
  // The drop counters outlive a single test, so they are cleared for the total at the end to cover
  // this batch alone.
  orvcore::ResetDroppedCounts();
  harness::LogCapture log(true);
  int port = testsupport::FreePort();
  auto [s, err] = sinks::HttpSink::New(
      "test", R"({"url": "http://127.0.0.1:)" + std::to_string(port) + R"(/", "flush_delay": "0s", "max_retries": 3})");
  ASSERT_FALSE(err);
  auto t0 = Clock::now();
  // Write reports no error although nobody listens on the port, because delivery fails later and
  // away from the caller. The limit of 0.5 s below shows that the caller does not sit through the
  // pauses between attempts.
  EXPECT_FALSE(s->Write(rec(1)));  // handed over; the sink goes on
  EXPECT_LT(secondsBetween(t0, Clock::now()), 0.5);
  ASSERT_TRUE(testsupport::WaitFor([&] { return log.CountError("Flush(): transport/tcp error:") == 1; }, 5s));
  EXPECT_GE(secondsBetween(t0, Clock::now()), 1.4);  // pauses of 0.5 s and 1 s between the three attempts
  // Shutdown must begin before Close: it bounds how long Close goes on trying to deliver a batch
  // that no server will take. The state is shared by the process, so it is reset afterwards or
  // later tests would run as if shutting down.
  orvchan::BeginShutdown(300ms);
  s->Close();
  orvchan::ResetShutdownForTest();
  EXPECT_EQ(log.CountError("Flush(): transport/tcp error:"), 1u);
  EXPECT_EQ(log.CountError("Close(): records not delivered: 1"), 1u);
  EXPECT_EQ(orvcore::DroppedTotal(), 1u);
}

// Here max_retries of 2 means two attempts in all before the error is logged. The gap between them
// is 0.2 s of timeout plus 0.5 s of pause, 0.7 s together, checked with a little room below and
// more above for a busy machine.
TEST(HttpSinkPeer, SilentServerTimesOutAndIsRetriedAfterGrowingPauses) {
  RecordingServer srv;
  srv.SetNoAnswer(true);
  harness::LogCapture log(true);
  auto s = makeSink(cfgFor(srv, R"("flush_delay": "0s", "timeout": "200ms", "max_retries": 2)"));
  EXPECT_FALSE(s->Write(rec(1)));
  ASSERT_TRUE(srv.WaitForCount(2, 3s));
  auto reqs = srv.Requests();
  // The second attempt follows the time limit and a pause of 0.5 s.
  double gap = secondsBetween(reqs[0].at, reqs[1].at);
  EXPECT_GE(gap, 0.69);
  EXPECT_LT(gap, 1.2);
  // A repeat sends the same batch again, unchanged.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  ASSERT_TRUE(testsupport::WaitFor([&] { return log.CountError("Flush(): transport/tcp error:") == 1; }, 3s));
  auto errs = log.ErrorsWith("Flush(): transport/tcp error:");
  EXPECT_NE(errs[0].find("timed out"), std::string::npos) << errs[0];
  // Answering again: the batch that waited is delivered.
  srv.SetNoAnswer(false);
  srv.Release();
  // The two quick attempts have already failed and been logged, so this delivery shows that the
  // batch was kept and tried again later.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !srv.Accepted().empty(); }, 5s));
  EXPECT_EQ(srv.Accepted()[0].body, line(1) + "\n");
  s->Close();
}

// Every 2xx answer is a delivery (InfluxDB and victoria-metrics answer 204);
// any other status loses the batch without a retry.
// Every 2xx answer is a delivery (InfluxDB and victoria-metrics answer 204);
// 408, 429 and 5xx are repeated until the server takes the batch; another
// status drops it without a repeat.
TEST(HttpSinkPeer, TwoHundredsDeliverServerErrorsRepeatOtherStatusesDrop) {
  struct Case {
    int status;
    // True when the same batch must be posted a second time, which makes two requests for one
    // record instead of one.
    bool repeated;
    std::string text;  // the error entry, empty for success
  } cases[] = {
      {200, false, ""}, {202, false, ""}, {204, false, ""}, {400, false, "400 Bad Request"},
      {500, true, "500 Internal Server Error"}, {429, true, "429 Too Many Requests"},
  };
  for (const auto& c : cases) {
    // Cleared for each status, so that the total checked at the end of the loop body belongs to
    // this case only.
    orvcore::ResetDroppedCounts();
    RecordingServer srv;
    // Only the first post gets the chosen status; later ones succeed. The last argument makes the
    // server ask for a wait of 1 s, and is given for 429 alone.
    srv.SetPostFailures(c.status, 1, c.status == 429 ? 1 : 0);
    harness::LogCapture log(true);
    auto s = makeSink(cfgFor(srv, R"("flush_delay": "0s")"));
    EXPECT_FALSE(s->Write(rec(1)));
    ASSERT_TRUE(srv.WaitForCount(c.repeated ? 2 : 1, 5s)) << c.status;
    if (!c.text.empty()) {
      // The request is counted before the sink has dealt with the answer, so the log entry may
      // come later and has to be waited for.
      ASSERT_TRUE(testsupport::WaitFor([&] { return log.CountError("Flush(): Application error:") == 1; }, 3s));
      EXPECT_NE(log.ErrorsWith("Flush(): Application error:")[0].find(c.text), std::string::npos) << c.status;
    }
    auto reqs = srv.Requests();
    if (c.repeated) {
      EXPECT_EQ(reqs[1].body, line(1) + "\n") << c.status;
      if (c.status == 429) {
        EXPECT_GE(secondsBetween(reqs[0].at, reqs[1].at), 0.95);  // Retry-After: 1
      }
    }
    // The next batch is posted as usual.
    EXPECT_FALSE(s->Write(rec(2)));
    // A repeated status gives three requests: the refused one, its repeat and this new batch. The
    // others give two.
    ASSERT_TRUE(srv.WaitForCount(c.repeated ? 3 : 2, 5s)) << c.status;
    EXPECT_EQ(srv.Requests().back().body, line(2) + "\n");
    s->Close();
    // Only status 400 loses its batch, which holds one record. The repeated ones arrive in the end
    // and count as no loss.
    EXPECT_EQ(orvcore::DroppedTotal(), c.status == 400 ? 1u : 0u) << c.status;
  }
}

// A peer failing for a while: one entry with the cause, one when it answers
// again, and nothing lost.
TEST(HttpSinkPeer, FailingPeerIsLoggedOnceAndGetsEveryRecord) {
  RecordingServer srv;
  // Three posts are refused with 503 and the fourth is taken, hence the four requests expected
  // below. With max_retries of 1 each round is a single attempt, so the failure spans several
  // rounds and still may log only one error.
  srv.SetPostFailures(503, 3);
  harness::LogCapture log(true);
  auto s = makeSink(cfgFor(srv, R"("flush_delay": "50ms", "max_retries": 1)"));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(s->Write(rec(i)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !srv.Accepted().empty(); }, 10s));
  EXPECT_EQ(srv.Count(), 4u);
  EXPECT_EQ(log.CountError("Flush(): Application error:"), 1u);
  EXPECT_NE(log.ErrorsWith("Flush(): Application error:")[0].find("503 Service Unavailable"), std::string::npos);
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.CountInfo("delivering again") == 1; }, 3s));
  std::vector<std::string> all;
  for (int i = 0; i < 5; ++i) all.push_back(line(i));
  // The five records were written within one flush delay and stay one batch through all refusals,
  // in their original order.
  EXPECT_EQ(Lines(srv.Accepted()[0].body), all);
  s->Close();
}

// The delay of 10 s cannot run out during the test, so the single post must come from Close
// itself.
TEST(HttpSinkPeer, CloseStopsThePendingTimerAndPostsOnce) {
  RecordingServer srv;
  srv.SetPostDelay(300ms);
  auto s = makeSink(cfgFor(srv, R"("flush_delay": "10s")"));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(s->Write(rec(i)));
  auto t0 = Clock::now();
  s->Close();
  EXPECT_GE(secondsBetween(t0, Clock::now()), 0.29);  // returned after the answer
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Lines(reqs[0].body), (std::vector<std::string>{line(0), line(1), line(2)}));
  s.reset();  // the timer is gone with the sink: nothing further can be posted
  EXPECT_EQ(srv.Count(), 1u);
}

// The second record is written while the first post is unanswered. Close must wait for that answer
// and still deliver the second record in a post of its own, after the first.
TEST(HttpSinkPeer, CloseWaitsForAPostUnderWayOnTheTimer) {
  RecordingServer srv;
  srv.SetPostDelay(400ms);
  auto s = makeSink(cfgFor(srv, R"("flush_delay": "20ms")"));
  ASSERT_FALSE(s->Write(rec(0)));
  ASSERT_TRUE(srv.WaitForCount(1, 3s));  // the timer's post is waiting for its answer
  ASSERT_FALSE(s->Write(rec(1)));
  s->Close();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, line(0) + "\n");
  EXPECT_EQ(reqs[1].body, line(1) + "\n");
}

// An empty tag value cannot be encoded, and Write returns that error straight to the caller. The
// sink must stay usable, so the next record goes out alone.
TEST(HttpSinkPeer, EncodingFailureDropsOnlyThatRecordAndMetaBecomesSortedTag) {
  RecordingServer srv;
  // A key listed twice gives one tag, and a key that the record lacks gives none. The record's
  // "source" metadata is not listed and so stays out of the body.
  auto s = makeSink(cfgFor(srv, R"("flush_delay": "0s", "meta_as_tags": ["unit", "unit", "absent"])"));
  auto [bad, e1] = orvmetric::New("cpu_load", orvmetric::TagMap{{"hostname", ""}}, {},
                                  orvmetric::FieldMap{{"value", orvmetric::Value(1.5)}}, orvcore::FromUnixNano(kBase));
  auto err = s->Write(bad);
  ASSERT_TRUE(err);
  // A position of 0 from rfind starting at 0 means that the message begins with this prefix.
  EXPECT_EQ(err.message().rfind("Encoding failed: ", 0), 0u) << err.message();
  EXPECT_EQ(srv.Count(), 0u);
  ASSERT_FALSE(s->Write(rec(7, orvmetric::MetaMap{{"unit", "load"}, {"source", "x"}})));
  ASSERT_TRUE(srv.WaitForCount(1, 3s));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "cpu_load,hostname=n1,type=node,unit=load value=7i " + std::to_string(kBase + 7) + "\n");
  s->Close();
}

TEST(HttpSinkPeer, IdleConnectionIsClosedAfterItsTimeout) {
  RecordingServer srv;
  auto s = makeSink(cfgFor(srv, R"("flush_delay": "0s", "idle_connection_timeout": "300ms")"));
  ASSERT_FALSE(s->Write(rec(1)));
  ASSERT_FALSE(s->Write(rec(2)));
  ASSERT_TRUE(srv.WaitForCount(2, 3s));
  auto posted = Clock::now();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  int clientPort = reqs[1].remotePort;
  EXPECT_EQ(reqs[0].remotePort, clientPort);
  // Confirms that the lookup finds the connection while it is open; otherwise the wait for its
  // disappearance would succeed at once and prove nothing.
  EXPECT_TRUE(established(clientPort, srv.port()));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !established(clientPort, srv.port()); }, 3s));
  EXPECT_GE(secondsBetween(posted, Clock::now()), 0.29);
  ASSERT_FALSE(s->Write(rec(3)));
  ASSERT_TRUE(srv.WaitForCount(3, 3s));
  // A new client port shows that the sink opened a fresh connection for this record.
  EXPECT_NE(srv.Requests()[2].remotePort, clientPort);
  s->Close();
}

TEST(HttpSinkPeer, KeptConnectionToARestartedServerIsReplacedWithoutAnError) {
  auto srv = std::make_unique<RecordingServer>();
  int port = srv->port();
  harness::LogCapture log(true);
  auto s = makeSink(cfgFor(*srv, R"("flush_delay": "0s")"));
  ASSERT_FALSE(s->Write(rec(1)));
  ASSERT_TRUE(srv->WaitForCount(1, 3s));
  // The old server has to be gone before the new one can bind the same port. The new one starts
  // with an empty request list, so one request there is the second record.
  srv.reset();
  srv = std::make_unique<RecordingServer>(port);
  ASSERT_EQ(srv->port(), port);
  ASSERT_FALSE(s->Write(rec(2)));
  ASSERT_TRUE(srv->WaitForCount(1, 3s));
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, line(2) + "\n");
  // The sink still held a connection to the old server; replacing it must not surface as a failed
  // delivery.
  EXPECT_EQ(log.CountError("transport/tcp error"), 0u);
  s->Close();
}

// The space in the host name does not stop creation, and Write succeeds as well. The fault appears
// only when the flush builds its request, before any transport, so it has an entry of its own
// kind.
TEST(HttpSinkPeer, MalformedUrlFailsToBuildTheRequest) {
  harness::LogCapture log(true);
  auto [s, err] = sinks::HttpSink::New("test", R"({"url": "http://exa mple:80/", "flush_delay": "0s"})");
  ASSERT_FALSE(err);
  EXPECT_FALSE(s->Write(rec(1)));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return log.CountError("Flush(): Failed to create HTTP request:") == 1; }, 3s));
  EXPECT_EQ(log.CountError("transport/tcp error"), 0u);
  s->Close();
}

// Both network sinks behind the sink manager, as the daemon runs them: every
// record reaches both, and shutdown delivers what their buffers still hold.
TEST(HttpSinkPeer, SinkManagerShutdownDeliversTheBuffersOfBothNetworkSinks) {
  // Both sinks get a flush delay of one hour, so a post seen here can come only from the shutdown.
  RecordingServer httpSrv, influxSrv;
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("sinks.json"),
                         R"({"relay": {"type": "http", "url": ")" + httpSrv.URL("/in") +
                             R"(", "flush_delay": "1h"},
                             "influx": {"type": "influxdb", "host": "127.0.0.1", "port": ")" +
                             std::to_string(influxSrv.port()) +
                             R"(", "database": "b", "organization": "o", "password": "p", "flush_delay": "1h"}})");
  orvchan::WaitGroup wg;
  auto [mgr, err] = sinks::NewSinkManager(&wg, dir.file("sinks.json"));
  ASSERT_FALSE(err) << err.message();
  auto in = orvchan::MakeChan<orvmetric::OrvMetricPtr>(200);
  mgr->AddInput(in);
  mgr->Start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(in->Send(rec(i)));
  // Wait until the manager took them all before shutting down.
  ASSERT_TRUE(testsupport::WaitFor([&] { return in->Len() == 0; }, 3s));
  mgr->Close();
  // The request counts are read only after Close and this wait, when the manager's work is
  // finished and both buffers have been sent.
  wg.Wait();
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) want.push_back(line(i));
  ASSERT_EQ(httpSrv.Count(), 1u);
  ASSERT_EQ(influxSrv.Count(), 1u);
  EXPECT_EQ(Lines(httpSrv.Requests()[0].body), want);
  EXPECT_EQ(Lines(influxSrv.Requests()[0].body), want);
}

}  // namespace
