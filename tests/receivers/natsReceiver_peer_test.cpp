// The NATS receiver against a real nats-server on loopback, fed by a
// publisher of the test's own.

#include <nats/nats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/textform.h"
#include "pkg/natsClient/natsClient.h"
#include "pkg/orvMetric/deliveryMarker.h"
#include "pkg/orvCore/admission.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/metricChan.h"
#include "receivers/natsReceiver.h"
#include "support/natsServer.h"
#include "support/harness.h"
#include "support/configEntry.h"

namespace {

using testsupport::NatsServer;
using testsupport::NatsServerOptions;
using testsupport::WaitFor;

class Publisher {
 public:
  explicit Publisher(const std::string& url) { ok_ = natsConnection_ConnectTo(&nc_, url.c_str()) == NATS_OK; }
  ~Publisher() { natsConnection_Destroy(nc_); }
  bool ok() const { return ok_; }
  bool Send(const std::string& subject, const std::string& payload) {
    return natsConnection_Publish(nc_, subject.c_str(), payload.data(), static_cast<int>(payload.size())) == NATS_OK &&
           natsConnection_Flush(nc_) == NATS_OK;
  }

 private:
  natsConnection* nc_ = nullptr;
  bool ok_ = false;
};

std::string entry(int port, const std::string& extra = "") {
  std::string e = R"({"type":"nats","address":"127.0.0.1","port":")" + std::to_string(port) +
                  R"(","subject":"metrics.in")";
  if (!extra.empty()) e += "," + extra;
  return e + "}";
}

// Takes n records from the queue, waiting at most a few seconds for each.
// Takes n records. A JetStream receiver's delivery markers among them are
// answered as a sink manager whose sinks delivered everything would answer
// them, unless markers is given: then they are kept there, unanswered.
std::vector<orvmetric::OrvMetricPtr> take(const orvmetric::MetricChan& q, size_t n,
                                          std::vector<orvmetric::OrvMetricPtr>* markers = nullptr) {
  std::vector<orvmetric::OrvMetricPtr> out;
  while (out.size() < n) {
    orvmetric::OrvMetricPtr m;
    bool got = WaitFor([&] { return q->TryRecv(m) == 1; }, std::chrono::seconds(5), std::chrono::milliseconds(2));
    if (!got) break;
    if (orvmetric::IsDeliveryMarker(m)) {
      if (markers) markers->push_back(std::move(m));
      else orvmetric::BarrierOfMarker(m)->Expect(0);
      continue;
    }
    out.push_back(m);
  }
  return out;
}

// Whether a record (not a marker) comes within timeout; markers are answered.
bool anyRecord(const orvmetric::MetricChan& q, std::chrono::milliseconds timeout) {
  return WaitFor([&] {
    orvmetric::OrvMetricPtr m;
    while (q->TryRecv(m) == 1) {
      if (!orvmetric::IsDeliveryMarker(m)) return true;
      orvmetric::BarrierOfMarker(m)->Expect(0);
    }
    return false;
  }, timeout);
}

class NatsReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
    ASSERT_TRUE(server_.Start());
  }
  std::unique_ptr<receivers::Receiver> start(const std::string& extra = "") {
    auto [r, err] = receivers::NewNatsReceiver("in", support::Entry(entry(server_.port(), extra)));
    EXPECT_TRUE(r) << err.message();
    if (!r) return nullptr;
    r->SetSink(q_);
    (void)r->Start();
    return std::move(r);
  }
  NatsServer server_;
  orvmetric::MetricChan q_ = orvmetric::MakeMetricChan(1000);
};

// The subscription reaches the server asynchronously; publish a probe until
// it comes through.
void awaitSubscription(Publisher& pub, const orvmetric::MetricChan& q) {
  bool through = WaitFor(
      [&] {
        pub.Send("metrics.in", "probe v=1\n");
        orvmetric::OrvMetricPtr m;
        return WaitFor([&] { return q->TryRecv(m) == 1; }, std::chrono::milliseconds(50),
                       std::chrono::milliseconds(2));
      },
      std::chrono::seconds(5), std::chrono::milliseconds(1));
  ASSERT_TRUE(through);
  orvmetric::OrvMetricPtr m;
  while (q->TryRecv(m) == 1) {
  }
}

TEST_F(NatsReceiverTest, MessageLinesBecomeRecordsInOrder) {
  auto r = start();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name(), "NatsReceiver(in)");
  Publisher pub(server_.url());
  ASSERT_TRUE(pub.ok());
  awaitSubscription(pub, q_);
  ASSERT_TRUE(pub.Send("metrics.in",
                       "a,host=n1 v=1i 1700000000000000000\nb s=\"x\",u=5u,f=2.5,t=true\nc v=3 1700000000\n"));
  // A message is whole: its last line needs no line feed.
  ASSERT_TRUE(pub.Send("metrics.in", "d v=4\ne v=5"));
  auto got = take(q_, 5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3]->Name(), "d");
  EXPECT_EQ(got[4]->Name(), "e");
  EXPECT_EQ(got[0]->Name(), "a");
  EXPECT_EQ(got[0]->GetTag("host").first, "n1");
  EXPECT_EQ(orvcore::UnixNano(got[0]->Time()), 1700000000000000000LL);
  EXPECT_EQ(got[1]->Name(), "b");
  EXPECT_TRUE(orvcore::IsZero(got[1]->Time()));
  EXPECT_EQ(orvmetric::KindOf(got[1]->GetField("u").first), orvmetric::ValueKind::Uint64);
  EXPECT_EQ(got[1]->GetField("t").first, orvmetric::FieldValue(true));
  // A count of seconds is read as that many nanoseconds by default.
  EXPECT_EQ(orvcore::UnixNano(got[2]->Time()), 1700000000LL);
  for (const auto& m : got) EXPECT_EQ(m->GetMeta("source").first, "NatsReceiver(in)");
  r->Close();
}

TEST_F(NatsReceiverTest, SecondsPrecisionReadsTheNatsSinkFormat) {
  auto r = start(R"("precision":"s")");
  ASSERT_TRUE(r);
  Publisher pub(server_.url());
  awaitSubscription(pub, q_);
  ASSERT_TRUE(pub.Send("metrics.in", "m v=1 1700000000\n"));
  auto got = take(q_, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(orvcore::UnixNano(got[0]->Time()), 1700000000000000000LL);
  r->Close();
}

TEST_F(NatsReceiverTest, MalformedLineEndsItsMessageOnly) {
  harness::LogCapture cap;
  auto r = start();
  ASSERT_TRUE(r);
  Publisher pub(server_.url());
  awaitSubscription(pub, q_);
  ASSERT_TRUE(pub.Send("metrics.in", "first v=1\nsecond,tag v=2\nthird v=3\n"));
  ASSERT_TRUE(pub.Send("metrics.in", "later v=4\n"));
  auto got = take(q_, 2);
  r->Close();
  cap.Stop();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Name(), "first");
  EXPECT_EQ(got[1]->Name(), "later");
  size_t n = 0;
  for (const auto& l : cap.Errors())
    if (l.find("[NatsReceiver(in)|") != std::string::npos &&
        l.find("] [_NatsReceive: Failed to decode") != std::string::npos)
      ++n;
  EXPECT_EQ(n, 1u);
  bool tagMsg = std::any_of(cap.Errors().begin(), cap.Errors().end(), [](const std::string& l) {
    return l.find("_NatsReceive: Failed to decode tag: ") != std::string::npos;
  });
  EXPECT_TRUE(tagMsg);
}

TEST_F(NatsReceiverTest, ConfigurationChecksAndDefaults) {
  orvlogger::SetDebug(true);
  harness::LogCapture cap;
  auto [a, ae] = receivers::NewNatsReceiver("x", support::Entry(R"({"type":"nats"})"));
  EXPECT_FALSE(a);
  EXPECT_EQ(ae.message(), "not all configuration variables set required by NatsReceiver");
  auto [b, be] = receivers::NewNatsReceiver("x", support::Entry(R"({"type":"nats","subject":"s","address":""})"));
  EXPECT_FALSE(b);
  EXPECT_EQ(be.message(), "not all configuration variables set required by NatsReceiver");
  auto [c, ce] = receivers::NewNatsReceiver("x", support::Entry(entry(server_.port(), R"("precision":"h")")));
  EXPECT_FALSE(c);
  EXPECT_NE(ce.message().find("precision"), std::string::npos);
  // Without address and port the receiver goes for nats://localhost:4222.
  auto [d, de] = receivers::NewNatsReceiver("dflt", support::Entry(R"({"type":"nats","subject":"s"})"));
  (void)de;
  if (d) d->Close();
  // Nobody listening on a free port: the client's error.
  int free = testsupport::FreePort();
  auto [e, ee] = receivers::NewNatsReceiver("down", support::Entry(entry(free)));
  EXPECT_FALSE(e);
  EXPECT_TRUE(ee);
  cap.Stop();
  orvlogger::SetDebug(false);
  EXPECT_TRUE(std::any_of(cap.Debugs().begin(), cap.Debugs().end(), [](const std::string& l) {
    return l.find("[NatsReceiver(dflt)] [NewNatsReceiver nats://localhost:4222 Subject s]") != std::string::npos;
  }));
}

TEST(NatsReceiverAuth, CredentialsForAServerThatRequiresThem) {
  if (!NatsServer::Available()) GTEST_SKIP();
  NatsServer server(NatsServerOptions{"metrics", "s3cret"});
  ASSERT_TRUE(server.Start());
  auto [none, ne] = receivers::NewNatsReceiver("n", support::Entry(entry(server.port())));
  EXPECT_FALSE(none);
  EXPECT_TRUE(ne);
  auto [r, err] = receivers::NewNatsReceiver("a", support::Entry(entry(server.port(), R"("user":"metrics","password":"s3cret")")));
  ASSERT_TRUE(r) << err.message();
  auto q = orvmetric::MakeMetricChan(100);
  r->SetSink(q);
  (void)r->Start();
  Publisher pub("nats://metrics:s3cret@127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(pub.ok());
  awaitSubscription(pub, q);
  ASSERT_TRUE(pub.Send("metrics.in", "m v=1\n"));
  EXPECT_EQ(take(q, 1).size(), 1u);
  r->Close();
}

TEST_F(NatsReceiverTest, ServerRestartResubscribesAndRecordsFlowAgain) {
  harness::LogCapture cap;
  auto r = start();
  ASSERT_TRUE(r);
  {
    Publisher pub(server_.url());
    awaitSubscription(pub, q_);
  }
  ASSERT_TRUE(server_.Restart());
  Publisher pub(server_.url());
  ASSERT_TRUE(pub.ok());
  // Messages published before the receiver is back are not kept by the
  // server; probe until the subscription is restored.
  bool back = WaitFor(
      [&] {
        pub.Send("metrics.in", "again v=1\n");
        orvmetric::OrvMetricPtr m;
        return WaitFor([&] { return q_->TryRecv(m) == 1; }, std::chrono::milliseconds(100),
                       std::chrono::milliseconds(5));
      },
      std::chrono::seconds(20), std::chrono::milliseconds(1));
  EXPECT_TRUE(back);
  r->Close();
  cap.Stop();
}

TEST_F(NatsReceiverTest, CloseReturnsWhileTheHandlerWaitsOnAFullQueue) {
  auto q = orvmetric::MakeMetricChan(1);
  auto [r, err] = receivers::NewNatsReceiver("full", support::Entry(entry(server_.port())));
  ASSERT_TRUE(r) << err.message();
  r->SetSink(q);
  (void)r->Start();
  Publisher pub(server_.url());
  awaitSubscription(pub, q);
  // Nobody drains the queue: the handler blocks on the second record.
  ASSERT_TRUE(pub.Send("metrics.in", "a v=1\nb v=2\nc v=3\n"));
  ASSERT_TRUE(WaitFor([&] { return q->Len() == 1; }, std::chrono::seconds(5)));
  auto t0 = std::chrono::steady_clock::now();
  r->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}


uint64_t droppedAsDecodeErrors(const std::string& component) {
  uint64_t n = 0;
  for (const auto& d : orvcore::DroppedCounts())
    if (d.component == component && d.reason == "decode error") n += d.records;
  return n;
}

// Messages no honest publisher sends, one after another into one receiver
// with the default limits: each is dropped and counted, or decoded, as the
// receiver's documentation says; after each the log holds one entry per
// line of printable text, and the receiver takes the next message at once.
TEST(NatsReceiverHostileInput, EachMessageIsDroppedAndCountedOrDecodedAndTheReceiverServesOn) {
  if (!NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
  NatsServerOptions so;
  so.maxPayload = 8 * 1024 * 1024;
  NatsServer server(so);
  ASSERT_TRUE(server.Start());
  orvcore::ResetDroppedCounts();
  harness::LogCapture cap;
  orvmetric::MetricChan q = orvmetric::MakeMetricChan(1000);
  auto [r, err] = receivers::NewNatsReceiver("in", support::Entry(entry(server.port())));
  ASSERT_TRUE(r) << err.message();
  r->SetSink(q);
  (void)r->Start();
  Publisher pub(server.url());
  awaitSubscription(pub, q);
  auto many = [](const char* prefix, int n, const char* value) {
    std::string out;
    for (int i = n - 1; i >= 0; --i) {
      if (i != n - 1) out += ',';
      out.append(prefix).append(std::to_string(i)).append(value);
    }
    return out;
  };
  struct Case {
    std::string name, payload;
    std::vector<std::string> records;  // names of the records taken
    std::string error;                 // part of the one error entry; empty: none
    uint64_t dropped;                  // lines counted as dropped
  } cases[] = {
      {"a line of 166665 tags", "before v=1\nm," + many("t", 166665, "=x") + " v=1\nafter v=1\n", {"before"},
       "_NatsReceive: Failed to decode tag: at line 2:", 2},
      {"a line of 2000 fields", "m " + many("f", 2000, "=1") + "\n", {},
       "_NatsReceive: Failed to decode field: at line 1:", 1},
      {"1024 tags and fields are fine", "m," + many("t", 1024, "=x") + " " + many("f", 1024, "=1") + "\n", {"m"}, "",
       0},
      {"a line over 4 MiB", "before v=1\nm s=\"" + std::string(5 << 20, 'x') + "\"\n", {"before"},
       "_NatsReceive: Failed to decode: at line 2:1: line longer than 4194304 bytes", 1},
      {"invalid UTF-8 in a tag value", "m,host=\xff\xfe\x1b[2J v=1i\n", {"m"}, "", 0},
      {"invalid UTF-8 where a number belongs", "m v=\xff\r\n", {}, "_NatsReceive: Failed to decode field: at line 1:",
       1},
      {"a forged log line in a key", "m,a\r\nERROR forged=1 v=1\n", {}, "_NatsReceive: Failed to decode tag: at line 1:",
       2},
      {"empty", "", {}, "", 0},
      {"only blank lines and comments", "\n\n# c\n\n", {}, "", 0},
  };
  uint64_t droppedBefore = 0;
  for (const auto& c : cases) {
    cap.Clear();
    ASSERT_TRUE(pub.Send("metrics.in", c.payload)) << c.name;
    // A marker behind each message: once it is in, the message is done.
    ASSERT_TRUE(pub.Send("metrics.in", "marker v=1\n")) << c.name;
    auto got = take(q, c.records.size() + 1);
    ASSERT_EQ(got.size(), c.records.size() + 1) << c.name;
    for (size_t i = 0; i < c.records.size(); ++i) EXPECT_EQ(got[i]->Name(), c.records[i]) << c.name;
    EXPECT_EQ(got.back()->Name(), "marker") << c.name;
    if (c.records == std::vector<std::string>{"m"} && c.name.find("UTF-8") != std::string::npos) {
      EXPECT_EQ(got[0]->GetTag("host").first, "\xff\xfe\x1b[2J") << c.name;
    }
    const auto& errors = cap.Errors();
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << c.name << ": " << errors.front();
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.name;
      EXPECT_NE(errors[0].find(c.error), std::string::npos) << c.name << ": " << errors[0].substr(0, 300);
    }
    for (const auto& l : errors) {
      EXPECT_LT(l.size(), 4096u) << c.name;
      EXPECT_TRUE(orvcore::IsValidUTF8(l)) << c.name;
      EXPECT_EQ(std::count_if(l.begin(), l.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }), 0)
          << c.name;
    }
    const uint64_t dropped = droppedAsDecodeErrors("NatsReceiver(in)");
    EXPECT_EQ(dropped - droppedBefore, c.dropped) << c.name;
    droppedBefore = dropped;
  }
  r->Close();
}

}  // namespace

namespace {

// While the sinks cannot take more, a JetStream receiver leaves the stream's
// messages where they are; once admission opens they come, each once.
TEST(NatsReceiverJetStream, MessagesWaitInTheStreamWhileAdmissionIsBlocked) {
  if (!NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
  NatsServerOptions so;
  so.jetstream = true;
  NatsServer server(so);
  ASSERT_TRUE(server.Start());
  auto q = orvmetric::MakeMetricChan(1000);
  harness::LogCapture cap;
  auto [r, err] = receivers::NewNatsReceiver(
      "js", support::Entry(entry(server.port(), R"("jetstream":true,"stream":"HELD","durable":"held")")));
  ASSERT_TRUE(r) << err.message();
  r->SetSink(q);
  orvcore::SetAdmissionBlocked("x", true);
  (void)r->Start();
  ASSERT_TRUE(WaitFor([&] { return cap.CountInfo("holding messages in stream HELD") > 0; }, std::chrono::seconds(5)));

  auto [pub, perr] = natsclient::Connection::Connect(server.url(), "", "", "test");
  ASSERT_TRUE(pub) << perr.message();
  natsclient::Connection::StreamSettings st;
  st.name = "HELD";
  st.subject = "metrics.in";
  ASSERT_FALSE(pub->UseStream(st));
  constexpr int kMessages = 5;
  for (int i = 0; i < kMessages; ++i) {
    const std::string body = "m v=" + std::to_string(2 * i) + "\nm v=" + std::to_string(2 * i + 1) + "\n";
    ASSERT_FALSE(pub->PublishAcked("metrics.in", body, "held-" + std::to_string(i), std::chrono::seconds(5)));
  }
  // Nothing leaves the stream while admission stays blocked.
  EXPECT_FALSE(WaitFor([&] { return q->Len() > 0; }, std::chrono::seconds(1)));

  orvcore::SetAdmissionBlocked("x", false);
  auto got = take(q, 2 * kMessages);
  ASSERT_EQ(got.size(), size_t{2 * kMessages});
  std::vector<double> values;
  for (const auto& g : got) values.push_back(std::get<double>(g->GetField("v").first));
  std::sort(values.begin(), values.end());
  for (int i = 0; i < 2 * kMessages; ++i) EXPECT_EQ(values[i], i);
  // Acknowledged once delivered: nothing comes a second time.
  EXPECT_FALSE(anyRecord(q, std::chrono::seconds(1)));
  r->Close();
  cap.Stop();
}

// Records handed on but not delivered by the sinks (their markers not
// answered) are not acknowledged: a receiver closed meanwhile gives the
// messages back, and the next reader of the durable gets them at once;
// once their markers are answered, nothing comes again.
TEST(NatsReceiverJetStream, MessagesAreAcknowledgedOnlyAfterTheirRecordsAreDelivered) {
  if (!NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
  NatsServerOptions so;
  so.jetstream = true;
  NatsServer server(so);
  ASSERT_TRUE(server.Start());
  const std::string e = entry(server.port(), R"("jetstream":true,"stream":"ACK","durable":"ack")");
  auto q1 = orvmetric::MakeMetricChan(1000);
  auto [r1, err] = receivers::NewNatsReceiver("js", support::Entry(e));
  ASSERT_TRUE(r1) << err.message();
  r1->SetSink(q1);
  (void)r1->Start();
  auto [pub, perr] = natsclient::Connection::Connect(server.url(), "", "", "test");
  ASSERT_TRUE(pub) << perr.message();
  natsclient::Connection::StreamSettings st;
  st.name = "ACK";
  st.subject = "metrics.in";
  ASSERT_FALSE(pub->UseStream(st));
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(pub->PublishAcked("metrics.in", "m v=" + std::to_string(i) + "\n", "ack-" + std::to_string(i),
                                   std::chrono::seconds(5)));
  std::vector<orvmetric::OrvMetricPtr> held;
  ASSERT_EQ(take(q1, 3, &held).size(), 3u);
  ASSERT_TRUE(WaitFor([&] {
    orvmetric::OrvMetricPtr m;
    while (q1->TryRecv(m) == 1) held.push_back(std::move(m));
    return !held.empty();
  }, std::chrono::seconds(5)));
  r1->Close();  // waits for the markers within its budget, then gives up
  held.clear();

  auto q2 = orvmetric::MakeMetricChan(1000);
  auto [r2, err2] = receivers::NewNatsReceiver("js", support::Entry(e));
  ASSERT_TRUE(r2) << err2.message();
  r2->SetSink(q2);
  (void)r2->Start();
  // Given back, not left to the 30 s acknowledgement time.
  auto again = take(q2, 3);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_FALSE(anyRecord(q2, std::chrono::seconds(1)));
  r2->Close();

  auto q3 = orvmetric::MakeMetricChan(1000);
  auto [r3, err3] = receivers::NewNatsReceiver("js", support::Entry(e));
  ASSERT_TRUE(r3) << err3.message();
  r3->SetSink(q3);
  (void)r3->Start();
  EXPECT_FALSE(anyRecord(q3, std::chrono::seconds(2))) << "acknowledged after delivery: not delivered again";
  r3->Close();
}

}  // namespace

// The durable's limit of unacknowledged messages holds the reader back
// while the sinks have not delivered: with max_ack_pending 2 and no marker
// answered, two messages' records come and no more; answering them lets
// the rest come.
TEST(NatsReceiverJetStream, MaxAckPendingBoundsWhatWaitsForTheSinks) {
  if (!NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
  NatsServerOptions so;
  so.jetstream = true;
  NatsServer server(so);
  ASSERT_TRUE(server.Start());
  auto q = orvmetric::MakeMetricChan(1000);
  auto [r, err] = receivers::NewNatsReceiver(
      "js", support::Entry(entry(server.port(), R"("jetstream":true,"stream":"MAP","durable":"map","max_ack_pending":2)")));
  ASSERT_TRUE(r) << err.message();
  r->SetSink(q);
  (void)r->Start();
  auto [pub, perr] = natsclient::Connection::Connect(server.url(), "", "", "test");
  ASSERT_TRUE(pub) << perr.message();
  natsclient::Connection::StreamSettings st;
  st.name = "MAP";
  st.subject = "metrics.in";
  ASSERT_FALSE(pub->UseStream(st));
  for (int i = 0; i < 6; ++i)
    ASSERT_FALSE(pub->PublishAcked("metrics.in", "m v=" + std::to_string(i) + "\n", "map-" + std::to_string(i),
                                   std::chrono::seconds(5)));
  std::vector<orvmetric::OrvMetricPtr> held;
  EXPECT_EQ(take(q, 2, &held).size(), 2u);
  EXPECT_TRUE(take(q, 1, &held).empty()) << "a third message before the first were delivered";
  held.clear();  // dropped unreached: lost, so given back; answered ones below
  auto rest = take(q, 6);
  EXPECT_GE(rest.size(), 4u);
  r->Close();
  auto [bad, berr] = receivers::NewNatsReceiver("js", support::Entry(entry(server.port(), R"("jetstream":true,"max_ack_pending":-1)")));
  EXPECT_FALSE(bad);
  EXPECT_NE(berr.message().find("invalid max_ack_pending -1"), std::string::npos) << berr.message();
}

namespace {

// Sinks deliver a batch when it is full or at its flush time, not at each
// marker. A reader at its limit of messages waiting for the sinks fetches
// nothing that would fill their batches, so it asks them to flush (a marker
// that requests it) rather than wait for their flush time; so does its
// Close, which has nothing more to come either. Plain markers are held
// here unanswered, as by sinks whose batches are not full; a flush request
// answers them all.
TEST(NatsReceiverJetStream, AReaderAtItsLimitAndItsCloseAskTheSinksToFlush) {
  if (!NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
  NatsServerOptions so;
  so.jetstream = true;
  NatsServer server(so);
  ASSERT_TRUE(server.Start());
  const std::string e = entry(server.port(), R"("jetstream":true,"stream":"FLUSH","durable":"flush")");
  auto q = orvmetric::MakeMetricChan(1000);
  auto [r, err] = receivers::NewNatsReceiver("js", support::Entry(e));
  ASSERT_TRUE(r) << err.message();
  r->SetSink(q);
  (void)r->Start();
  auto [pub, perr] = natsclient::Connection::Connect(server.url(), "", "", "test");
  ASSERT_TRUE(pub) << perr.message();
  natsclient::Connection::StreamSettings st;
  st.name = "FLUSH";
  st.subject = "metrics.in";
  ASSERT_FALSE(pub->UseStream(st));
  constexpr int kMessages = 600;  // more than one reader holds unanswered
  for (int i = 0; i < kMessages; ++i)
    ASSERT_FALSE(pub->PublishAcked("metrics.in", "m v=" + std::to_string(i) + "\n", "fl-" + std::to_string(i),
                                   std::chrono::seconds(5)));

  std::vector<orvmetric::OrvMetricPtr> held;
  int records = 0, flushes = 0, recordsBeforeFirstFlush = -1;
  // Takes what comes until cond; a flush request answers every marker held.
  auto serve = [&](const std::function<bool()>& cond) {
    return WaitFor([&] {
      orvmetric::OrvMetricPtr m;
      while (q->TryRecv(m) == 1) {
        if (!orvmetric::IsDeliveryMarker(m)) {
          ++records;
          continue;
        }
        auto b = orvmetric::BarrierOfMarker(m);
        if (!b->FlushRequested()) {
          held.push_back(std::move(m));
          continue;
        }
        if (flushes++ == 0) recordsBeforeFirstFlush = records;
        b->Expect(0);
        for (auto& h : held) orvmetric::BarrierOfMarker(h)->Expect(0);
        held.clear();
      }
      return cond();
    }, std::chrono::seconds(10), std::chrono::milliseconds(2));
  };
  ASSERT_TRUE(serve([&] { return records == kMessages; })) << records << " records, " << flushes << " flushes";
  EXPECT_GE(flushes, 1);
  EXPECT_GT(recordsBeforeFirstFlush, 256) << "a flush asked for before the reader was at its limit";
  EXPECT_LT(recordsBeforeFirstFlush, kMessages) << "the reader waited for the flush, not for an answer";

  // The last batches' markers unanswered: Close asks for a flush and, once
  // answered, acknowledges them.
  const int flushesBeforeClose = flushes;
  std::thread closer([&] { r->Close(); });
  EXPECT_TRUE(serve([&] { return flushes > flushesBeforeClose; })) << "Close asked for no flush";
  closer.join();
  auto q2 = orvmetric::MakeMetricChan(1000);
  auto [r2, err2] = receivers::NewNatsReceiver("js", support::Entry(e));
  ASSERT_TRUE(r2) << err2.message();
  r2->SetSink(q2);
  (void)r2->Start();
  EXPECT_FALSE(anyRecord(q2, std::chrono::seconds(1))) << "acknowledged after the flush: not delivered again";
  r2->Close();
}

}  // namespace
