// Two daemons over JetStream: the first takes records posted to its HTTP
// receiver and publishes them through a JetStream NATS sink, the second
// reads them through a durable consumer into a file. The NATS server and,
// separately, the receiving daemon are restarted mid-run: every record the
// first daemon accepted arrives; duplicates are counted.

#include <curl/curl.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <string>

#include "support/natsServer.h"
#include "support/testProcess.h"

using namespace std::chrono_literals;

namespace {

using testsupport::WaitFor;
using testsupport::WriteFile;

struct Daemon {
  testsupport::TempDir dir;
  testsupport::TestProcess proc;
  int runs = 0;

  void configure(const std::string& sinks, const std::string& receivers) {
    WriteFile(dir.file("collectors.json"), "{}");
    WriteFile(dir.file("router.json"), "{}");
    WriteFile(dir.file("sinks.json"), sinks);
    WriteFile(dir.file("receivers.json"), receivers);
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
  int stop() {
    auto st = proc.Stop(15s, SIGTERM);
    return st ? testsupport::ExitCode(*st) : -1;
  }
};

bool post(int port, const std::string& body) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/write";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return rc == CURLE_OK && status / 100 == 2;
}

// Record id -> how often it is in the receiving daemon's files.
std::map<int, int> arrived(const Daemon& d) {
  std::map<int, int> seen;
  static const RE2 id("js,id=(\\d+)");
  for (int r = 1; r <= d.runs; ++r) {
    std::string text = testsupport::ReadFile(d.dir.file("records" + std::to_string(r) + ".lp"));
    re2::StringPiece rest(text);
    int n = 0;
    while (RE2::FindAndConsume(&rest, id, &n)) ++seen[n];
  }
  return seen;
}

}  // namespace

TEST(NatsJetStreamDaemons, EveryAcceptedRecordArrivesThroughServerAndReceiverRestarts) {
  if (!testsupport::NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
  testsupport::NatsServerOptions o;
  o.jetstream = true;
  testsupport::NatsServer server(o);
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(server.port());

  Daemon receiving;
  auto configureReceiving = [&] {
    receiving.configure(R"({"file": {"type": "stdout", "output_file": ")" +
                            receiving.dir.file("records" + std::to_string(receiving.runs + 1) + ".lp") + R"("}})",
                        R"({"bus": {"type": "nats", "address": "127.0.0.1", "port": ")" + port +
                            R"(", "subject": "metrics.nodes", "precision": "s", "jetstream": true, "durable": "agg"}})");
  };
  configureReceiving();
  ASSERT_TRUE(receiving.start());

  Daemon sending;
  const int httpPort = testsupport::FreePort();
  sending.configure(R"({"bus": {"type": "nats", "host": "127.0.0.1", "port": ")" + port +
                        R"(", "subject": "metrics.nodes", "flush_delay": "100ms", "jetstream": true}})",
                    R"({"in": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(httpPort) +
                        R"(", "path": "/write"}})");
  ASSERT_TRUE(sending.start());
  ASSERT_TRUE(WaitFor([&] { return testsupport::TcpOpen(httpPort); }, 10s));

  constexpr int kBatches = 30, kPerBatch = 100;
  int accepted = 0;
  for (int b = 0; b < kBatches; ++b) {
    std::string body;
    for (int i = 0; i < kPerBatch; ++i) {
      int id = b * kPerBatch + i;
      body += "js,id=" + std::to_string(id) + " value=1 " + std::to_string(1700000000LL + id) + "000000000\n";
    }
    if (post(httpPort, body)) accepted += kPerBatch;
    if (b == kBatches / 3) {
      server.Stop();
      std::this_thread::sleep_for(1s);
      ASSERT_TRUE(server.Start());
    }
    if (b == 2 * kBatches / 3) {
      EXPECT_EQ(receiving.stop(), 0);
      configureReceiving();
      ASSERT_TRUE(receiving.start());
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(accepted, kBatches * kPerBatch);
  std::map<int, int> seen;
  WaitFor([&] {
    seen = arrived(receiving);
    return seen.size() >= static_cast<size_t>(accepted);
  }, 40s, 100ms);
  EXPECT_EQ(sending.stop(), 0);
  EXPECT_EQ(receiving.stop(), 0);
  seen = arrived(receiving);
  int dups = 0;
  for (const auto& [id, n] : seen) dups += n - 1;
  EXPECT_EQ(seen.size(), static_cast<size_t>(accepted));
  if (seen.size() != static_cast<size_t>(accepted)) {
    for (int r = 1; r <= sending.runs; ++r) std::printf("sending run %d:\n%s", r, testsupport::ReadFile(sending.dir.file("err" + std::to_string(r))).c_str());
    for (int r = 1; r <= receiving.runs; ++r) std::printf("receiving run %d:\n%s", r, testsupport::ReadFile(receiving.dir.file("err" + std::to_string(r))).c_str());
  }
  std::printf("[ two daemons over JetStream ] %zu of %d accepted records arrived, %d duplicates\n", seen.size(),
              accepted, dups);
  RecordProperty("duplicates", dups);
}
