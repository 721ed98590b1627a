// A JetStream reader acknowledges a message only once its sinks have
// delivered the message's records. An aggregator (JetStream receiver into
// an HTTP sink) whose peer refuses for longer than the server's 30 s
// acknowledgement time keeps its messages (no second delivery), is killed
// with SIGKILL while its sink holds records and later stopped with SIGTERM
// while it cannot deliver; every record arrives at least once after the
// restarts, and duplicates happen only where a delivered batch was not yet
// acknowledged when the daemon died.

#include <signal.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <string>
#include <fmt/format.h>

#include "pkg/natsClient/natsClient.h"
#include "support/natsServer.h"
#include "support/recordingServer.h"
#include "support/testProcess.h"

using namespace std::chrono_literals;

namespace {

using testsupport::WaitFor;
using testsupport::WriteFile;

struct Aggregator {
  testsupport::TempDir dir;
  testsupport::TestProcess proc;
  int runs = 0;

  void configure(const std::string& natsPort, int httpPort) {
    WriteFile(dir.file("collectors.json"), "{}");
    WriteFile(dir.file("router.json"), "{}");
    WriteFile(dir.file("sinks.json"), R"({"out": {"type": "http", "url": "http://127.0.0.1:)" +
                                          std::to_string(httpPort) + R"(/write", "flush_delay": "200ms"}})");
    WriteFile(dir.file("receivers.json"),
              R"({"bus": {"type": "nats", "address": "127.0.0.1", "port": ")" + natsPort +
                  R"(", "subject": "metrics.nodes", "precision": "s", "jetstream": true, "durable": "agg"}})");
    WriteFile(dir.file("config.json"), R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") +
                                           R"(", "router": ")" + dir.file("router.json") + R"(", "sinks": ")" +
                                           dir.file("sinks.json") + R"(", "receivers": ")" +
                                           dir.file("receivers.json") + "\"}");
  }
  bool start() {
    ++runs;
    return proc.Start({ORV_BINARY, "-config", dir.file("config.json")}, dir.file("out" + std::to_string(runs)),
                      dir.file("err" + std::to_string(runs)));
  }
  // Info entries go to standard output, errors to standard error.
  std::string log() const {
    return testsupport::ReadFile(dir.file("out" + std::to_string(runs))) +
           testsupport::ReadFile(dir.file("err" + std::to_string(runs)));
  }
};

// Record id -> how often the HTTP server accepted it.
std::map<int, int> accepted(const testsupport::RecordingServer& srv) {
  std::map<int, int> seen;
  static const RE2 id("ack,id=(\\d+)");
  for (const auto& r : srv.Accepted()) {
    re2::StringPiece rest(r.body);
    int n = 0;
    while (RE2::FindAndConsume(&rest, id, &n)) ++seen[n];
  }
  return seen;
}

bool all(const std::map<int, int>& seen, int from, int to) {
  for (int i = from; i < to; ++i)
    if (!seen.count(i)) return false;
  return true;
}

int duplicates(const std::map<int, int>& seen, int from, int to) {
  int d = 0;
  for (int i = from; i < to; ++i) {
    auto it = seen.find(i);
    if (it != seen.end()) d += it->second - 1;
  }
  return d;
}

}  // namespace

TEST(NatsAckAfterDelivery, RecordsHeldBySinksSurviveKillAndStopAndOutlastTheAckWait) {
  if (!testsupport::NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
  testsupport::NatsServerOptions o;
  o.jetstream = true;
  testsupport::NatsServer server(o);
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(server.port());
  testsupport::RecordingServer http;
  http.SetPostStatus(503);

  auto [pub, perr] = natsclient::Connection::Connect(server.url(), "", "", "test");
  ASSERT_FALSE(perr) << perr.message();
  natsclient::Connection::StreamSettings st;
  st.name = "ORVMETRICD";
  st.subject = "metrics.nodes";
  ASSERT_FALSE(pub->UseStream(st));
  constexpr int kPerMsg = 50;
  auto publish = [&](int from, int msgs) {
    for (int m = 0; m < msgs; ++m) {
      std::string body;
      for (int i = 0; i < kPerMsg; ++i) {
        const int id = from + m * kPerMsg + i;
        body += "ack,id=" + std::to_string(id) + " value=1i " + std::to_string(1700000000 + id) + "\n";
      }
      ASSERT_FALSE(pub->PublishAcked("metrics.nodes", body, fmt::format("m{}", from + m * kPerMsg), 5s));
    }
  };

  Aggregator agg;
  agg.configure(port, http.port());
  ASSERT_TRUE(agg.start());

  // 1. The peer refuses for longer than the acknowledgement time: the
  //    reader says "in progress" and gets no message a second time.
  constexpr int kSet1 = 0, kSet1N = 10 * kPerMsg;
  publish(kSet1, 10);
  ASSERT_TRUE(http.WaitForCount(1, 10s));
  std::this_thread::sleep_for(35s);
  http.SetPostStatus(200);
  std::map<int, int> seen;
  EXPECT_TRUE(WaitFor([&] { return all(seen = accepted(http), kSet1, kSet1 + kSet1N); }, 70s, 100ms));
  std::this_thread::sleep_for(1s);  // a second delivery would come in this time
  seen = accepted(http);
  EXPECT_EQ(duplicates(seen, kSet1, kSet1 + kSet1N), 0) << "redelivered while the sink held the records";

  // 2. SIGKILL while the sink holds records: the restarted reader gets
  //    them again once the acknowledgement time is over.
  http.SetPostStatus(503);
  const size_t before = http.Count();
  constexpr int kSet2 = 100000, kSet2N = 10 * kPerMsg;
  publish(kSet2, 10);
  ASSERT_TRUE(http.WaitForCount(before + 1, 10s));
  ASSERT_TRUE(agg.proc.Stop(5s, SIGKILL));
  http.SetPostStatus(200);
  ASSERT_TRUE(agg.start());
  EXPECT_TRUE(WaitFor([&] { return all(seen = accepted(http), kSet2, kSet2 + kSet2N); }, 60s, 200ms)) << agg.log();

  // 3. SIGTERM while the peer refuses: nothing undelivered is
  //    acknowledged; the messages go back to the stream at once.
  http.SetPostStatus(503);
  const size_t before3 = http.Count();
  constexpr int kSet3 = 200000, kSet3N = 10 * kPerMsg;
  publish(kSet3, 10);
  ASSERT_TRUE(http.WaitForCount(before3 + 1, 10s));
  auto rc = agg.proc.Stop(30s, SIGTERM);
  ASSERT_TRUE(rc);
  const std::string stopLog = agg.log();
  EXPECT_NE(stopLog.find("go back to stream"), std::string::npos) << stopLog;
  http.SetPostStatus(200);
  ASSERT_TRUE(agg.start());
  EXPECT_TRUE(WaitFor([&] { return all(seen = accepted(http), kSet3, kSet3 + kSet3N); }, 20s, 100ms)) << agg.log();
  ASSERT_TRUE(agg.proc.Stop(15s, SIGTERM));
  seen = accepted(http);
  std::printf("[ ack after delivery ] duplicates after SIGKILL %d, after SIGTERM %d\n",
              duplicates(seen, kSet2, kSet2 + kSet2N), duplicates(seen, kSet3, kSet3 + kSet3N));
  // Set 1 is untouched by the later runs: it was acknowledged once delivered.
  EXPECT_EQ(duplicates(seen, kSet1, kSet1 + kSet1N), 0);
  pub->Close();
}
