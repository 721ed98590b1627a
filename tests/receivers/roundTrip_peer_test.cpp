// Two daemons: the first publishes its collector records through a network
// sink, the second receives them through the matching receiver and writes
// them to a file with the stdout sink. What arrives must be what was sent.

#include <fmt/format.h>
#include <nats/nats.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "pkg/lineprotocol/decoder.h"
#include "support/natsServer.h"
#include "support/testProcess.h"

using namespace std::chrono_literals;

namespace {

using testsupport::WaitFor;
using testsupport::WriteFile;

struct Instance {
  testsupport::TempDir dir;
  testsupport::TestProcess proc;

  void configure(const std::string& collectors, const std::string& sinks, const std::string& receivers) {
    WriteFile(dir.file("collectors.json"), collectors);
    WriteFile(dir.file("router.json"), "{}");
    WriteFile(dir.file("sinks.json"), sinks);
    std::string central = R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") +
                          R"(", "router": ")" + dir.file("router.json") + R"(", "sinks": ")" +
                          dir.file("sinks.json") + "\"";
    if (!receivers.empty()) {
      WriteFile(dir.file("receivers.json"), receivers);
      central += R"(, "receivers": ")" + dir.file("receivers.json") + "\"";
    }
    WriteFile(dir.file("config.json"), central + "}");
  }
  bool start() {
    return proc.Start({ORV_BINARY, "-config", dir.file("config.json")}, dir.file("stdout.txt"),
                      dir.file("stderr.txt"));
  }
  int stop() {
    auto st = proc.Stop(10s, SIGTERM);
    return st ? testsupport::ExitCode(*st) : -1;
  }
  std::string out(const std::string& name) const { return testsupport::ReadFile(dir.file(name)); }
};

// A record in a form that both sides write alike: name, sorted tags, fields
// with integers of either signedness as one kind, the time stamp in the
// given unit.
std::vector<std::string> canonical(const std::string& text, int64_t timeUnitNs, const std::string& skipName) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;  // a line still being written
    std::string line = text.substr(start, nl + 1 - start);
    start = nl + 1;
    auto [ms, err] = lineprotocol::ParseMetrics(line, lineprotocol::Precision::Nanosecond, orvcore::Time{});
    EXPECT_FALSE(err) << err.message() << ": " << line;
    for (const auto& m : ms) {
      if (m.name == skipName) continue;
      std::string c = m.name;
      auto tags = m.tags;
      std::sort(tags.begin(), tags.end());
      for (const auto& [k, v] : tags) c += "," + k + "=" + v;
      auto fields = m.fields;
      std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, v] : fields) {
        c += " " + k + "=";
        char buf[64];
        if (auto* i = std::get_if<int64_t>(&v)) {
          c += std::to_string(*i);
        } else if (auto* u = std::get_if<uint64_t>(&v)) {
          c += std::to_string(*u);
        } else if (auto* d = std::get_if<double>(&v)) {
          std::snprintf(buf, sizeof buf, "%.17g", *d);
          c += buf;
        } else if (auto* s = std::get_if<std::string>(&v)) {
          c += "\"" + *s + "\"";
        } else if (auto* b = std::get_if<bool>(&v)) {
          c += *b ? "true" : "false";
        }
      }
      c += fmt::format(" {}", orvcore::UnixNano(m.time) / timeUnitNs);
      out.push_back(c);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

const char* kCollectors = R"({"loadavg": {}, "memstat": {}})";

// Runs the sender for a few intervals and waits until the receiver wrote as
// many records as the sender's own file holds; then compares.
void runAndCompare(Instance& sender, Instance& receiver, int64_t timeUnitNs, const std::string& probeName) {
  ASSERT_TRUE(sender.start());
  // At least three intervals of records.
  auto intervals = [&] {
    std::set<std::string> stamps;
    for (const auto& c : canonical(sender.out("sent.lp"), 1000000000, "")) stamps.insert(c.substr(c.rfind(' ')));
    return stamps.size();
  };
  ASSERT_TRUE(WaitFor([&] { return intervals() >= 3; }, 20s, 50ms));
  EXPECT_EQ(sender.stop(), 0) << sender.out("stderr.txt");
  const std::string sent = sender.out("sent.lp");
  const auto want = canonical(sent, timeUnitNs, "");
  ASSERT_GE(want.size(), 30u);
  bool all = WaitFor([&] { return canonical(receiver.out("got.lp"), timeUnitNs, probeName).size() >= want.size(); },
                     20s, 50ms);
  EXPECT_TRUE(all) << receiver.out("stderr.txt");
  EXPECT_EQ(receiver.stop(), 0) << receiver.out("stderr.txt");
  const auto got = canonical(receiver.out("got.lp"), timeUnitNs, probeName);
  EXPECT_EQ(got, want);
}

TEST(RoundTrip, NatsSinkToNatsReceiver) {
  if (!testsupport::NatsServer::Available()) GTEST_SKIP();
  testsupport::NatsServer server(testsupport::NatsServerOptions{"metrics", "s3cret"});
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(server.port());

  Instance receiver;
  receiver.configure("{}", R"({"got": {"type": "stdout", "output_file": ")" + receiver.dir.file("got.lp") + R"("}})",
                     R"({"in": {"type": "nats", "address": "127.0.0.1", "port": ")" + port +
                         R"(", "subject": "metrics.rt", "user": "metrics", "password": "s3cret", "precision": "s"}})");
  ASSERT_TRUE(receiver.start());
  // The receiver subscribes asynchronously: publish a probe until it shows.
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, ("nats://metrics:s3cret@127.0.0.1:" + port).c_str()), NATS_OK);
  bool up = WaitFor(
      [&] {
        natsConnection_PublishString(nc, "metrics.rt", "probe v=1 1\n");
        natsConnection_Flush(nc);
        return receiver.out("got.lp").find("probe") != std::string::npos;
      },
      20s, 50ms);
  natsConnection_Destroy(nc);
  ASSERT_TRUE(up) << receiver.out("stderr.txt");

  Instance sender;
  sender.configure(kCollectors,
                   R"({"sent": {"type": "stdout", "output_file": ")" + sender.dir.file("sent.lp") +
                       R"("}, "bus": {"type": "nats", "host": "127.0.0.1", "port": ")" + port +
                       R"(", "subject": "metrics.rt", "user": "metrics", "password": "s3cret", "flush_delay": "300ms"}})",
                   "");
  // The NATS sink writes whole seconds: compare at that resolution.
  runAndCompare(sender, receiver, 1000000000, "probe");
}

TEST(RoundTrip, HttpSinkToHttpReceiver) {
  const int port = testsupport::FreePort();
  Instance receiver;
  receiver.configure("{}", R"({"got": {"type": "stdout", "output_file": ")" + receiver.dir.file("got.lp") + R"("}})",
                     R"({"in": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(port) +
                         R"(", "path": "/write", "username": "metrics", "password": "s3cret"}})");
  ASSERT_TRUE(receiver.start());
  ASSERT_TRUE(WaitFor([&] { return testsupport::TcpOpen(port); }, 20s, 20ms)) << receiver.out("stderr.txt");

  Instance sender;
  sender.configure(kCollectors,
                   R"({"sent": {"type": "stdout", "output_file": ")" + sender.dir.file("sent.lp") +
                       R"("}, "post": {"type": "http", "url": "http://127.0.0.1:)" + std::to_string(port) +
                       R"(/write", "username": "metrics", "password": "s3cret", "flush_delay": "300ms"}})",
                   "");
  // Nanoseconds travel unchanged.
  runAndCompare(sender, receiver, 1, "");
}

}  // namespace
