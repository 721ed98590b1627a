// The receiver manager: which entries become receivers, and what it logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pkg/orvCore/status.h"
#include "pkg/orvLogger/orvLogger.h"
#include "receivers/httpTestClient.h"
#include "receivers/metricReceiver.h"
#include "receivers/receiveManager.h"
#include "support/testProcess.h"
#include "support/harness.h"

namespace {

// Matches any part of a line, so whatever the logger puts around the text does not matter.
bool has(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Error entries read "[component|file:line] [items]".
bool hasError(const std::vector<std::string>& lines, const std::string& items) {
  // Both pieces must be in the same line; the source file and line number between them are
  // skipped, so moving code does not break the tests. The items are matched from their start, and
  // a closing bracket in the argument pins their end too: "SKIP unknown receiver type:
  // carrier-pigeon]" allows nothing after the type.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("[ReceiveManager|") != std::string::npos && l.find("] [" + items) != std::string::npos;
  });
}

// Gives each test its own wait group and log capture. Managers are locals of the test bodies, so
// they are gone before the wait group they point to is destroyed.
class ReceiveManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The START, CLOSE and ADD RECEIVER lines are debug entries, so this must be on before a
    // manager is made.
    orvlogger::SetDebug(true);
  }
  void TearDown() override {
    cap_.Stop();
    // The switch belongs to the logger, not to the fixture, so it is put back for the tests that
    // run after this one.
    orvlogger::SetDebug(false);
  }
  // The ordered parser keeps the keys in the order written, which the tests of start and close
  // order rely on; the plain json type would sort them. The content must be valid JSON, as parse
  // throws otherwise, before any manager exists.
  orvcore::Result<std::unique_ptr<receivers::ReceiveManager>> make(const std::string& content) {
    return receivers::NewReceiveManager(&wg_, orvconfig::ordered_json::parse(content));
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
    // Stops here if the type is missing, because at() below would throw instead of giving a
    // readable failure.
    ASSERT_TRUE(r.count(type)) << type;
    std::string endpoint = type == "ipmi" ? "ipmi-sensors://%h-bmc" : "https://%h-bmc";
    auto [rc, err] = r.at(type)("x", orvconfig::json::parse(R"({"type":")" + type +
                                                            R"(","username":"u","password":"p","endpoint":")" + endpoint +
                                                            R"(","client_config":[{"host_list":"n1"}]})"),
                                {});
    ASSERT_TRUE(rc) << type << ": " << err.message();
    EXPECT_EQ(rc->Name(), type == "ipmi" ? "IPMIReceiver(x)" : "RedfishReceiver(x)");
    // The receiver was never started, so this also runs Close on one that has only been built.
    rc->Close();
  }
}

TEST_F(ReceiveManagerTest, EmptyObjectStartsAndClosesNothing) {
  auto [m, err] = make("{}");
  ASSERT_TRUE(m) << err.message();
  m->AddOutput(orvmetric::MakeMetricChan(200));
  // Start returns an error object that is false on success, so having no receivers at all counts
  // as a good start.
  EXPECT_FALSE(m->Start());
  m->Close();
  std::vector<std::string> want = {"[ReceiveManager] [START]", "[ReceiveManager] [STARTED]",
                                   "[ReceiveManager] [CLOSE]", "[ReceiveManager] [DONE]"};
  // Each line is cut down to begin at the component, dropping what the logger writes before it.
  // The whole list is then compared, so an extra entry such as an ADD RECEIVER line fails as
  // surely as a missing one.
  std::vector<std::string> got;
  for (const auto& l : cap_.Debugs())
    if (l.find("[ReceiveManager]") != std::string::npos) got.push_back(l.substr(l.find("[ReceiveManager]")));
  EXPECT_EQ(got, want);
}

TEST_F(ReceiveManagerTest, BadEntriesAreSkippedAndTheOthersUsed) {
  int p1 = testsupport::FreePort(), p2 = testsupport::FreePort();
  // Five entries are bad, each in its own way, and two are good. The manager must still be
  // created, with the errors only in the log.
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
  // The two blanks after SKIP are part of the logged text, so they must stay in both of these
  // patterns.
  EXPECT_TRUE(hasError(e, "SKIP  JSON config error: json: cannot unmarshal number"));
  EXPECT_TRUE(hasError(e, "SKIP  JSON config error: json: cannot unmarshal number into field \"type\""));
  // This type is known, so the entry gets as far as the receiver's own constructor, which treats
  // an empty port as not set.
  EXPECT_TRUE(hasError(e, "SKIP broken initialization failed: not all configuration variables set required by HttpReceiver]"));
  EXPECT_TRUE(has(cap_.Debugs(), "[ReceiveManager] [ADD RECEIVER HttpReceiver(web1)]"));
  EXPECT_TRUE(has(cap_.Debugs(), "[ReceiveManager] [ADD RECEIVER HttpReceiver(web2)]"));

  m->AddOutput(orvmetric::MakeMetricChan(200));
  // The skipped entries do not come back as a start error; only receivers that were created count
  // here.
  EXPECT_FALSE(m->Start());
  // Both listen, each on its own port.
  EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::TcpOpen(p1) && testsupport::TcpOpen(p2); },
                                   std::chrono::seconds(5), std::chrono::milliseconds(5)));
  m->Close();
  // Started and closed in the order of the file.
  std::vector<std::string> order;
  // The outer loop runs over the log and the inner one over the names, so the order collected is
  // that of the log and not of the name list.
  for (const auto& l : cap_.Debugs())
    for (const char* k : {"[START HttpReceiver(web1)]", "[START HttpReceiver(web2)]", "[CLOSE HttpReceiver(web1)]",
                          "[CLOSE HttpReceiver(web2)]"})
      if (l.find(k) != std::string::npos) order.push_back(k);
  // Closing runs in the same direction as starting, not in reverse.
  EXPECT_EQ(order, (std::vector<std::string>{"[START HttpReceiver(web1)]", "[START HttpReceiver(web2)]",
                                             "[CLOSE HttpReceiver(web1)]", "[CLOSE HttpReceiver(web2)]"}));
  EXPECT_FALSE(testsupport::TcpOpen(p1));
}

// A receiver that cannot start (its port is taken) is reported by the
// manager on the status page, with the receiver's reason, and Start returns
// it; the others run until Close.
TEST_F(ReceiveManagerTest, ReceiverThatCannotBindIsReportedFailed) {
  // Both entries use one port. Receivers start in file order, so the first gets it and the second
  // is the one that fails, which makes the messages below predictable.
  const int port = testsupport::FreePort();
  auto [m, err] = make(R"({
    "first": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(port) + R"("},
    "second": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(port) + R"("}
  })");
  ASSERT_TRUE(m) << err.message();
  m->AddOutput(orvmetric::MakeMetricChan(200));
  // The bind error is already in the return value, so the test needs no wait before it looks at
  // the states.
  const orvcore::Error startErr = m->Start();
  EXPECT_EQ(startErr.message(), "HttpReceiver(second): start failed: listen tcp 127.0.0.1:" + std::to_string(port) +
                                    ": bind: address already in use");
  // Registering the same kind and name again gives access to the entry the manager has been
  // updating, which is how the test reads the states.
  const auto first = orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, "HttpReceiver(first)")->Snapshot();
  const auto second = orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, "HttpReceiver(second)")->Snapshot();
  EXPECT_EQ(first.state, "running");
  EXPECT_EQ(second.state, "failed");
  // The stored error starts with the reason, without the receiver's name that Start puts in front
  // of it in the returned message.
  EXPECT_EQ(second.lastError.rfind("start failed: ", 0), 0u) << second.lastError;
  // The first receiver still holds the port although Start returned an error: one failure does not
  // take the others down.
  EXPECT_TRUE(testsupport::TcpOpen(port));
  m->Close();
}

// All three texts are valid JSON, so parsing succeeds and it is the manager that has to refuse the
// wrong top-level kind.
TEST_F(ReceiveManagerTest, AFileThatIsNoObjectFails) {
  for (const char* text : {"[1, 2]", "null", "\"x\""}) {
    // Without this, the error logged for an earlier text would satisfy the log check for the next
    // one.
    cap_.Clear();
    auto [m, e] = make(text);
    EXPECT_FALSE(m) << text;
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e.message().rfind("json: cannot unmarshal ", 0), 0u) << e.message();
    EXPECT_TRUE(has(cap_.Errors(), "[ReceiveManager|")) << text;
  }
}

}  // namespace

// A reload keeps the receiver whose entry did not change (the same server:
// a kept-alive connection made before goes on after), moves the changed one
// to its new port, closes the removed one and starts the added one; all
// feed the same output.
TEST_F(ReceiveManagerTest, ReloadKeepsTheUnchangedReceiverAndItsConnections) {
  const int keep = testsupport::FreePort(), moved = testsupport::FreePort(), gone = testsupport::FreePort();
  auto entry = [](int port, const std::string& extra = "") {
    return R"({"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(port) + "\"" + extra + "}";
  };
  auto [m, err] = make(R"({"keep": )" + entry(keep) + R"(, "moved": )" + entry(moved) + R"(, "gone": )" +
                       entry(gone) + "}");
  ASSERT_FALSE(err);
  auto out = orvmetric::MakeMetricChan(200);
  m->AddOutput(out);
  ASSERT_FALSE(m->Start());
  ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::TcpOpen(keep) && testsupport::TcpOpen(gone); },
                                   std::chrono::seconds(5)));
  // This client lives through the whole test. Its connection from before the reload is what shows
  // whether the kept receiver was really left alone.
  httptest::Client client;
  auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; };
  auto before = client.Do("POST", url(keep), "m value=1 1\n");
  ASSERT_EQ(before.status, 200) << before.body;

  // Picked while the first receivers are listening, so the new ports differ from the ones they
  // hold.
  const int added = testsupport::FreePort(), movedTo = testsupport::FreePort();
  // The new file also changes the order: "keep" was first and is now second. Entries are therefore
  // matched by name, and a mere change of position does not count as a change of the entry.
  auto o = m->Reload(orvconfig::ordered_json::parse(R"({"added": )" + entry(added) + R"(, "keep": )" + entry(keep) +
                                                    R"(, "moved": )" + entry(movedTo) + "}"));
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.kept, std::vector<std::string>{"keep"});
  EXPECT_EQ(o.replaced, std::vector<std::string>{"moved"});
  EXPECT_EQ(o.removed, std::vector<std::string>{"gone"});
  EXPECT_EQ(o.added, std::vector<std::string>{"added"});
  // The running list follows the new file's order, not the order in which the receivers were
  // created.
  EXPECT_EQ(m->Members().running, (std::vector<std::string>{"added", "keep", "moved"}));

  auto after = client.Do("POST", url(keep), "m value=2 2\n");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.newConnections, 0) << "the kept receiver's connection was closed";
  EXPECT_FALSE(testsupport::TcpOpen(gone));
  // The replaced receiver must give up its old port, just as the removed one does.
  EXPECT_FALSE(testsupport::TcpOpen(moved));
  // A second client keeps these new connections apart from the one under test.
  httptest::Client other;
  EXPECT_EQ(other.Do("POST", url(movedTo), "m value=3 3\n").status, 200);
  EXPECT_EQ(other.Do("POST", url(added), "m value=4 4\n").status, 200);
  std::vector<double> got;
  orvmetric::OrvMetricPtr r;
  while (out->TryRecv(r) == 1) got.push_back(std::get<double>(r->GetField("value").first));
  // Each post is answered before the next is sent, so the order is fixed. Values 3 and 4 come from
  // receivers the reload created, which got the output without another AddOutput call.
  EXPECT_EQ(got, (std::vector<double>{1, 2, 3, 4}));

  // A broken file changes nothing; after Close a reload is refused.
  const auto broken = orvconfig::ordered_json::parse("[1]");
  EXPECT_TRUE(m->Reload(broken).err);
  // Still the first client and the first receiver: the refused reload has not stopped it from
  // serving.
  EXPECT_EQ(client.Do("POST", url(keep), "m value=5 5\n").status, 200);
  m->Close();
  EXPECT_TRUE(m->Reload(broken).err);
}

// A receiver that a reload adds but that cannot start stays paired with its
// own entry: later reloads keep it while its entry stays, replace it when the
// entry changes, and keep the others, instead of reading the names of the
// running ones out of step.
TEST_F(ReceiveManagerTest, AReceiverThatFailedToStartOnReloadIsReplacedByTheNext) {
  const int keep = testsupport::FreePort(), later = testsupport::FreePort();
  auto entry = [](int port) {
    return R"({"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(port) + "\"}";
  };
  auto [m, err] = make(R"({"keep": )" + entry(keep) + "}");
  ASSERT_FALSE(err);
  m->AddOutput(orvmetric::MakeMetricChan(200));
  ASSERT_FALSE(m->Start());
  // "late" asks for the port that "keep" holds.
  const std::string both = R"({"keep": )" + entry(keep) + R"(, "late": )" + entry(keep) + "}";
  auto o = m->Reload(orvconfig::ordered_json::parse(both));
  // A receiver that fails to start is not an error of the reload itself. The outcome lists "late"
  // as added because it describes the change in entries, while Members lists what really runs.
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.added, std::vector<std::string>{"late"});
  EXPECT_EQ(m->Members().running, std::vector<std::string>{"keep"});
  EXPECT_EQ(orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, "HttpReceiver(late)")->Snapshot().state, "failed");
  // Reloading the same text compares entries, not states, so the failed receiver is reported as
  // kept beside the running one.
  auto same = m->Reload(orvconfig::ordered_json::parse(both));
  ASSERT_FALSE(same.err) << same.err.message();
  EXPECT_EQ(same.kept, (std::vector<std::string>{"keep", "late"}));
  // Only the port of "late" differs now, so it alone is replaced, and this time it can bind. Had
  // names and receivers slipped out of step, "keep" could have been replaced in its place.
  o = m->Reload(orvconfig::ordered_json::parse(R"({"keep": )" + entry(keep) + R"(, "late": )" + entry(later) + "}"));
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.kept, std::vector<std::string>{"keep"});
  EXPECT_EQ(o.replaced, std::vector<std::string>{"late"});
  EXPECT_EQ(m->Members().running, (std::vector<std::string>{"keep", "late"}));
  EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::TcpOpen(later); }, std::chrono::seconds(5)));
  EXPECT_TRUE(testsupport::TcpOpen(keep));
  m->Close();
}
