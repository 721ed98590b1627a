// The receiver manager: which entries become receivers, and what it logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pkg/orvCore/status.h"
#include "pkg/orvLogger/orvLogger.h"
#include "receivers/metricReceiver.h"
#include "receivers/receiveManager.h"
#include "support/testProcess.h"
#include "support/harness.h"

namespace {

bool has(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Error entries read "[component|file:line] [items]".
bool hasError(const std::vector<std::string>& lines, const std::string& items) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("[ReceiveManager|") != std::string::npos && l.find("] [" + items) != std::string::npos;
  });
}

class ReceiveManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvlogger::SetDebug(true);
  }
  void TearDown() override {
    cap_.Stop();
    orvlogger::SetDebug(false);
  }
  std::pair<std::unique_ptr<receivers::ReceiveManager>, orv::Error> make(const std::string& content) {
    std::string path = dir_.file("receivers.json");
    testsupport::WriteFile(path, content);
    return receivers::NewReceiveManager(&wg_, path);
  }
  testsupport::TempDir dir_;
  orvchan::WaitGroup wg_;
  harness::LogCapture cap_;
};

TEST_F(ReceiveManagerTest, RegistryHoldsTheBuiltTypes) {
  const auto& r = receivers::AvailableReceivers();
  EXPECT_TRUE(r.count("http"));
  EXPECT_TRUE(r.count("nats"));
  // The IPMI receiver lives in the daemon, the Redfish receiver in the
  // network module: both constructors are reached through the registry.
  for (const std::string type : {"ipmi", "redfish"}) {
    ASSERT_TRUE(r.count(type)) << type;
    std::string endpoint = type == "ipmi" ? "ipmi-sensors://%h-bmc" : "https://%h-bmc";
    auto [rc, err] = r.at(type)("x", R"({"type":")" + type + R"(","username":"u","password":"p","endpoint":")" +
                                         endpoint + R"(","client_config":[{"host_list":"n1"}]})");
    ASSERT_TRUE(rc) << type << ": " << err.message();
    EXPECT_EQ(rc->Name(), type == "ipmi" ? "IPMIReceiver(x)" : "RedfishReceiver(x)");
    rc->Close();
  }
}

TEST_F(ReceiveManagerTest, EmptyObjectStartsAndClosesNothing) {
  auto [m, err] = make("{}");
  ASSERT_TRUE(m) << err.message();
  m->AddOutput(orvmetric::MakeMetricChan(200));
  m->Start();
  m->Close();
  std::vector<std::string> want = {"[ReceiveManager] [START]", "[ReceiveManager] [STARTED]",
                                   "[ReceiveManager] [CLOSE]", "[ReceiveManager] [DONE]"};
  std::vector<std::string> got;
  for (const auto& l : cap_.Debugs())
    if (l.find("[ReceiveManager]") != std::string::npos) got.push_back(l.substr(l.find("[ReceiveManager]")));
  EXPECT_EQ(got, want);
}

TEST_F(ReceiveManagerTest, BadEntriesAreSkippedAndTheOthersUsed) {
  int p1 = testsupport::FreePort(), p2 = testsupport::FreePort();
  auto [m, err] = make(R"({
    "notype": {"port": "1"},
    "unknown": {"type": "carrier-pigeon"},
    "number": 42,
    "badkind": {"type": 7},
    "broken": {"type": "http", "port": ""},
    "web1": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(p1) + R"("},
    "web2": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(p2) + R"("}
  })");
  ASSERT_TRUE(m) << err.message();
  const auto& e = cap_.Errors();
  EXPECT_TRUE(hasError(e, "SKIP JSON config for receiver notype does not contain a receiver type]"));
  EXPECT_TRUE(hasError(e, "SKIP unknown receiver type: carrier-pigeon]"));
  EXPECT_TRUE(hasError(e, "SKIP  JSON config error: json: cannot unmarshal number"));
  EXPECT_TRUE(hasError(e, "SKIP  JSON config error: json: cannot unmarshal number into field \"type\""));
  EXPECT_TRUE(hasError(e, "SKIP broken initialization failed: not all configuration variables set required by HttpReceiver]"));
  EXPECT_TRUE(has(cap_.Debugs(), "[ReceiveManager] [ADD RECEIVER HttpReceiver(web1)]"));
  EXPECT_TRUE(has(cap_.Debugs(), "[ReceiveManager] [ADD RECEIVER HttpReceiver(web2)]"));

  m->AddOutput(orvmetric::MakeMetricChan(200));
  m->Start();
  // Both listen, each on its own port.
  EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::TcpOpen(p1) && testsupport::TcpOpen(p2); },
                                   std::chrono::seconds(5), std::chrono::milliseconds(5)));
  m->Close();
  // Started and closed in the order of the file.
  std::vector<std::string> order;
  for (const auto& l : cap_.Debugs())
    for (const char* k : {"[START HttpReceiver(web1)]", "[START HttpReceiver(web2)]", "[CLOSE HttpReceiver(web1)]",
                          "[CLOSE HttpReceiver(web2)]"})
      if (l.find(k) != std::string::npos) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"[START HttpReceiver(web1)]", "[START HttpReceiver(web2)]",
                                             "[CLOSE HttpReceiver(web1)]", "[CLOSE HttpReceiver(web2)]"}));
  EXPECT_FALSE(testsupport::TcpOpen(p1));
}

// A receiver that cannot start (its port is taken) is reported by the
// manager on the status page, with the receiver's reason; the others run.
TEST_F(ReceiveManagerTest, ReceiverThatCannotBindIsReportedFailed) {
  const int port = testsupport::FreePort();
  auto [m, err] = make(R"({
    "first": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(port) + R"("},
    "second": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(port) + R"("}
  })");
  ASSERT_TRUE(m) << err.message();
  m->AddOutput(orvmetric::MakeMetricChan(200));
  m->Start();
  const auto first = orv::RegisterStatus(orv::StatusKind::kReceiver, "HttpReceiver(first)")->Snapshot();
  const auto second = orv::RegisterStatus(orv::StatusKind::kReceiver, "HttpReceiver(second)")->Snapshot();
  EXPECT_EQ(first.state, "running");
  EXPECT_EQ(second.state, "failed");
  EXPECT_EQ(second.lastError.rfind("start failed: ", 0), 0u) << second.lastError;
  EXPECT_TRUE(testsupport::TcpOpen(port));
  m->Close();
}

TEST_F(ReceiveManagerTest, UnreadableOrMalformedFileFails) {
  auto [m1, e1] = receivers::NewReceiveManager(&wg_, dir_.file("missing.json"));
  EXPECT_FALSE(m1);
  EXPECT_NE(e1.message().find("missing.json"), std::string::npos);
  auto [m2, e2] = make("{\"a\": ");
  EXPECT_FALSE(m2);
  EXPECT_TRUE(e2);
  auto [m3, e3] = make("[1, 2]");
  EXPECT_FALSE(m3);
  EXPECT_TRUE(e3);
  EXPECT_TRUE(has(cap_.Errors(), "[ReceiveManager|"));
}

}  // namespace
