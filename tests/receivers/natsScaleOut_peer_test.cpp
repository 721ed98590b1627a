// Scaling out on NATS against a real nats-server: receivers sharing a
// subject in a queue group, and JetStream delivery through a server restart
// and a receiver restart.

#include <nats/nats.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orvMetric/deliveryMarker.h"
#include "pkg/orvMetric/metricChan.h"
#include "pkg/orvMetric/orvMetric.h"
#include "receivers/natsReceiver.h"
#include "sinks/natsSink.h"
#include "support/natsServer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NatsServer;
using testsupport::NatsServerOptions;
using testsupport::WaitFor;

// The extra text is spliced in raw after a comma, so it must be one or more JSON members without
// braces: "jetstream":true ends the entry as "precision":"s","jetstream":true}. An empty string
// would leave a trailing comma and no valid JSON. The precision of seconds fits the 1700000000
// timestamps published below.
std::string receiverEntry(int port, const std::string& extra) {
  return R"({"type":"nats","address":"127.0.0.1","port":")" + std::to_string(port) +
         R"(","subject":"metrics.in","precision":"s",)" + extra + "}";
}

// Returns null, with a test failure already recorded, when the entry is refused, so callers assert
// on the pointer before they use it. The queue is set before Start so that the first message
// already has somewhere to go.
std::unique_ptr<receivers::Receiver> startReceiver(const std::string& name, const std::string& entry,
                                                   const orvmetric::MetricChan& q) {
  auto [r, err] = receivers::NewNatsReceiver(name, entry);
  EXPECT_TRUE(r) << err.message();
  if (!r) return nullptr;
  r->SetSink(q);
  (void)r->Start();
  // The name r is a structured binding, which a return statement does not move from by itself, and
  // a unique_ptr cannot be copied.
  return std::move(r);
}

// Moves every record now in q into seen (tag "id" -> times seen).
size_t drainIds(const orvmetric::MetricChan& q, std::map<std::string, int>& seen) {
  size_t n = 0;
  orvmetric::OrvMetricPtr m;
  // Does not wait: the loop ends at the first TryRecv that yields no item, so an empty queue
  // returns 0 and callers poll.
  while (q->TryRecv(m) == 1) {
    // A JetStream receiver's marker: answered as by a sink manager whose
    // sinks delivered everything.
    if (orvmetric::IsDeliveryMarker(m)) {
      // Markers travel in the same queue as the records. They are left out of both tallies, or the
      // totals would exceed the number sent.
      orvmetric::BarrierOfMarker(m)->Expect(0);
      continue;
    }
    const std::string* id = m->FindTag("id");
    // A record without the tag still counts in n but not in seen, so the two tallies can be
    // compared with each other.
    if (id) ++seen[*id];
    ++n;
  }
  return n;
}

// The id goes in as a tag because drainIds tells records apart by that tag alone; the value is the
// same for all.
orvmetric::OrvMetricPtr record(int id) {
  orvmetric::TagMap tags;
  tags.set("id", std::to_string(id));
  orvmetric::FieldMap fields;
  fields.set("value", orvmetric::FieldValue(1.0));
  auto [m, err] = orvmetric::New("scale", std::move(tags), orvmetric::MetaMap(), std::move(fields), orvcore::Now());
  return m;
}

// Publishes over a plain connection instead of through the sink, so a test decides itself how many
// records one message carries. The constructor cannot return a failure, so ok_ holds it and has to
// be checked before sending.
class Publisher {
 public:
  explicit Publisher(const std::string& url) { ok_ = natsConnection_ConnectTo(&nc_, url.c_str()) == NATS_OK; }
  ~Publisher() { natsConnection_Destroy(nc_); }
  bool Send(const std::string& payload) {
    // Success means the client library took the message into its buffer, not that the server has
    // it; Flush settles that.
    return natsConnection_PublishString(nc_, "metrics.in", payload.c_str()) == NATS_OK;
  }
  // Waits for a round trip to the server, so everything published before on this connection has
  // reached it.
  bool Flush() { return natsConnection_Flush(nc_) == NATS_OK; }
  bool ok_ = false;

 private:
  natsConnection* nc_ = nullptr;
};

}  // namespace

TEST(NatsQueueGroup, ReceiversOfOneGroupShareTheMessagesExactlyOnce) {
  if (!NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
  NatsServer server;
  ASSERT_TRUE(server.Start());
  // Each queue holds twice the 10000 records, so even one receiver taking all of them would not
  // fill its queue.
  auto q1 = orvmetric::MakeMetricChan(20000), q2 = orvmetric::MakeMetricChan(20000);
  auto r1 = startReceiver("a", receiverEntry(server.port(), R"("queue_group":"aggregators")"), q1);
  auto r2 = startReceiver("b", receiverEntry(server.port(), R"("queue_group":"aggregators")"), q2);
  ASSERT_TRUE(r1 && r2);
  Publisher pub(server.url());
  ASSERT_TRUE(pub.ok_);
  // Both subscriptions reach the server on their own time: probe until
  // each member has had one.
  std::map<std::string, int> probe1, probe2;
  // Plain NATS stores nothing: a message sent before a subscription is known goes only to the
  // other member, or to nobody. Hence a new probe each round until both maps hold something.
  ASSERT_TRUE(WaitFor([&] {
    pub.Send("probe,id=p v=1 1700000000\n");
    pub.Flush();
    drainIds(q1, probe1);
    drainIds(q2, probe2);
    return !probe1.empty() && !probe2.empty();
  }, 10s, 20ms));
  // Probes still on their way must be drained here, into their own maps; one arriving later would
  // push the counted total above 10000.
  std::this_thread::sleep_for(100ms);
  drainIds(q1, probe1);
  drainIds(q2, probe2);

  constexpr int kRecords = 10000, kPerMessage = 100;
  for (int msg = 0; msg < kRecords / kPerMessage; ++msg) {
    std::string payload;
    for (int i = 0; i < kPerMessage; ++i)
      payload += "scale,id=" + std::to_string(msg * kPerMessage + i) + " value=1 1700000000\n";
    ASSERT_TRUE(pub.Send(payload));
  }
  ASSERT_TRUE(pub.Flush());
  std::map<std::string, int> seen;
  size_t got1 = 0, got2 = 0;
  // The result is not checked, since a timeout shows in the totals below. Each drain returns only
  // what it took just now, so the counts add up.
  WaitFor([&] {
    got1 += drainIds(q1, seen);
    got2 += drainIds(q2, seen);
    return got1 + got2 >= kRecords;
  }, 20s, 5ms);
  std::this_thread::sleep_for(200ms);  // anything extra would show now
  got1 += drainIds(q1, seen);
  got2 += drainIds(q2, seen);
  // Total and distinct ids are both needed: one record lost and another doubled would still total
  // 10000, but leave 9999 ids.
  EXPECT_EQ(got1 + got2, static_cast<size_t>(kRecords));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRecords));
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << "record " << id;
  // The server picks a member for each message, so the test asks only that both took part, not for
  // an even split.
  EXPECT_GT(got1, 0u);
  EXPECT_GT(got2, 0u);
  r1->Close();
  r2->Close();
}

namespace {

// Holds what must outlive a restart: one queue and one tally take the records of every receiver
// the run creates. Tests declare their sink and receiver after it, so those are destroyed first.
struct JetStreamRun {
  NatsServer server{[] {
    NatsServerOptions o;
    o.jetstream = true;
    return o;
  }()};
  orvmetric::MetricChan q = orvmetric::MakeMetricChan(100000);
  std::map<std::string, int> seen;

  std::unique_ptr<sinks::Sink> sink() {
    auto [s, err] = sinks::NewNatsSink("js", R"({"type":"nats","host":"127.0.0.1","port":")" +
                                                 std::to_string(server.port()) +
                                                 R"(","subject":"metrics.in","jetstream":true,"flush_delay":"50ms"})");
    EXPECT_TRUE(s) << err.message();
    return std::move(s);
  }
  // Uses the same name and entry on each call, so a second receiver can take up where the first
  // one stopped.
  std::unique_ptr<receivers::Receiver> receiver() {
    return startReceiver("aggr", receiverEntry(server.port(), R"("jetstream":true)"), q);
  }
  // Waits until every id below n has arrived; returns the duplicates.
  int awaitAll(int n) {
    WaitFor([&] {
      drainIds(q, seen);
      return seen.size() >= static_cast<size_t>(n);
    }, 30s, 10ms);
    std::this_thread::sleep_for(300ms);
    drainIds(q, seen);
    int dups = 0;
    // Each arrival of an id beyond its first is a duplicate: counts of 1, 3 and 1 give 2.
    for (const auto& [id, k] : seen) dups += k - 1;
    return dups;
  }
};

}  // namespace

TEST(NatsJetStream, NothingAcknowledgedIsLostAcrossAServerRestart) {
  if (!NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
  JetStreamRun run;
  ASSERT_TRUE(run.server.Start());
  auto s = run.sink();
  auto r = run.receiver();
  ASSERT_TRUE(s && r);
  constexpr int kRecords = 3000;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_FALSE(s->Write(record(i))) << i;
    // Record 1500 is written just before the server goes down. Writing resumes only once it is
    // back, and no write may report an error.
    if (i == kRecords / 2) {
      run.server.Stop();
      std::this_thread::sleep_for(1s);
      ASSERT_TRUE(run.server.Start());
    }
    // Thirty pauses of 10ms spread the writes over at least 300ms, so they span several of the
    // sink's 50ms flush delays.
    if (i % 100 == 0) std::this_thread::sleep_for(10ms);
  }
  s->Close();
  int dups = run.awaitAll(kRecords);
  // Only loss fails the test. A message whose acknowledgement went missing may be delivered again,
  // so duplicates are reported but not limited.
  EXPECT_EQ(run.seen.size(), static_cast<size_t>(kRecords));
  std::printf("[ JetStream server restart ] %zu of %d records arrived, %d duplicates\n", run.seen.size(), kRecords,
              dups);
  RecordProperty("duplicates", dups);
  r->Close();
}

TEST(NatsJetStream, AReceiverRestartedOnItsDurableGetsTheRest) {
  if (!NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
  JetStreamRun run;
  ASSERT_TRUE(run.server.Start());
  auto s = run.sink();
  auto r = run.receiver();
  ASSERT_TRUE(s && r);
  constexpr int kRecords = 3000;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_FALSE(s->Write(record(i)));
    // Records 1001 to 2000 are written while no receiver exists, so the stream has to hold them
    // for the next one, which is created after record 2000.
    if (i == kRecords / 3) {
      r->Close();
      r.reset();
    }
    if (i == 2 * kRecords / 3) r = run.receiver();
    if (i % 100 == 0) std::this_thread::sleep_for(10ms);
  }
  s->Close();
  int dups = run.awaitAll(kRecords);
  EXPECT_EQ(run.seen.size(), static_cast<size_t>(kRecords));
  std::printf("[ JetStream receiver restart ] %zu of %d records arrived, %d duplicates\n", run.seen.size(), kRecords,
              dups);
  RecordProperty("duplicates", dups);
  r->Close();
}

// A server list with a dead member still connects, to the live one; the
// stream a sink creates gets the configured limits; a replica count the
// server cannot hold is refused at start, not found out later.
TEST(NatsServerList, DeadMemberIsSkippedAndStreamSettingsReachTheServer) {
  if (!NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
  NatsServerOptions o;
  o.jetstream = true;
  NatsServer server(o);
  ASSERT_TRUE(server.Start());
  // Nothing listens on a port just found free, so this address refuses connections.
  const std::string dead = "nats://127.0.0.1:" + std::to_string(testsupport::FreePort());
  const std::string servers = R"("servers":[")" + dead + R"(",")" + server.url() + R"("])";
  orvmetric::MetricChan q = orvmetric::MakeMetricChan(100);
  // Written out by hand because receiverEntry puts in an address and port, while this entry should
  // reach the server through the list alone.
  auto r = startReceiver("list", R"({"type":"nats","subject":"metrics.in","precision":"s","jetstream":true,)"
                                 R"("stream":"LIST",)" + servers + "}",
                         q);
  ASSERT_TRUE(r);
  auto [s, err] = sinks::NewNatsSink("list", R"({"type":"nats","subject":"metrics.lim","flush_delay":"0s",)"
                                             R"("jetstream":true,"stream":"LIST2","max_bytes":1048576,)"
                                             R"("max_age":"90m",)" + servers + "}");
  ASSERT_TRUE(s) << err.message();
  // A separate connection asks the server itself, so the checks see the stored settings and not
  // the sink's own view of them.
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server.url().c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  jsStreamInfo* si = nullptr;
  // The stream the sink made, with its limits.
  ASSERT_EQ(js_GetStreamInfo(&si, js, "LIST2", nullptr, nullptr), NATS_OK);
  EXPECT_EQ(si->Config->MaxBytes, 1048576);
  // JetStream gives ages in nanoseconds: 90m is 5400 seconds, or 5400000000000. The int64_t start
  // keeps the product from overflowing an int.
  EXPECT_EQ(si->Config->MaxAge, int64_t{90} * 60 * 1000000000);
  EXPECT_EQ(si->Config->Replicas, 1);
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  s->Close();
  r->Close();

  // A single server cannot place three replicas, so the constructor itself has to return the
  // error.
  auto [lone, lerr] = sinks::NewNatsSink("r3", R"({"type":"nats","subject":"metrics.r3","jetstream":true,)"
                                               R"("stream":"R3","replicas":3,)" + servers + "}");
  EXPECT_FALSE(lone);
  // Finding the text at position 0 is a prefix test; the server's own reason follows and is not
  // pinned.
  EXPECT_EQ(lerr.message().rfind("unable to use stream R3: ", 0), 0u) << lerr.message();
}
