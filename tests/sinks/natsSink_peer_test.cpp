// The NATS sink against a real nats-server on loopback, with a subscriber of
// the test's own.

#include <nats/nats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/natsClient/natsClient.h"

#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/orvMetric.h"
#include "sinks/metricSink.h"
#include "sinks/natsSink.h"
#include "support/natsServer.h"
#include "support/harness.h"

namespace {

using testsupport::NatsServer;
using testsupport::NatsServerOptions;

// A synchronous subscriber on the test's side.
class Subscriber {
 public:
  explicit Subscriber(const std::string& url, const std::string& subject) {
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, url.c_str());
    natsOptions_SetMaxReconnect(o, -1);
    natsOptions_SetReconnectWait(o, 50);
    natsOptions_SetAllowReconnect(o, true);
    ok_ = natsConnection_Connect(&nc_, o) == NATS_OK;
    natsOptions_Destroy(o);
    if (ok_) ok_ = natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()) == NATS_OK;
    if (ok_) ok_ = natsConnection_Flush(nc_) == NATS_OK;
  }
  ~Subscriber() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  bool ok() const { return ok_; }
  // The next message's payload, or nullopt after timeout.
  std::optional<std::string> Next(int timeoutMs = 3000) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub_, timeoutMs) != NATS_OK) return std::nullopt;
    std::string s(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    return s;
  }

 private:
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  bool ok_ = false;
};

orvmetric::OrvMetricPtr rec(const std::string& name, orvmetric::FieldMap fields, orvcore::Time t,
                            orvmetric::TagMap tags = {{"hostname", "node1"}}, orvmetric::MetaMap meta = {}) {
  return std::make_shared<orvmetric::OrvMetric>(name, std::move(tags), std::move(meta), std::move(fields), t);
}

std::string entry(const NatsServer& s, const std::string& extra = "") {
  std::string e = R"({"type":"nats","host":"127.0.0.1","port":")" + std::to_string(s.port()) +
                  R"(","subject":"metrics.test")";
  if (!extra.empty()) e += "," + extra;
  return e + "}";
}

class NatsSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NatsServer::Available()) GTEST_SKIP() << "nats-server not installed";
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override { cap_.Stop(); }

  std::unique_ptr<sinks::Sink> make(const std::string& extra) {
    auto [s, err] = sinks::NewNatsSink("nt", entry(server_, extra));
    EXPECT_FALSE(err) << err.message();
    return std::move(s);
  }

  NatsServer server_;
  harness::LogCapture cap_;
};

const orvcore::Time kT = orvcore::FromUnix(1700000000, 900000000);  // 1.9 s past a full second

// What the sink manager does: Flush once the sink's buffer is due.
void flushWhenDue(sinks::Sink& s) {
  const auto due = s.FlushDue();
  if (due == orvchan::SteadyClock::time_point::max()) return;
  std::this_thread::sleep_until(due);
  ASSERT_FALSE(s.Flush());
}

TEST_F(NatsSinkTest, NoDelayPublishesEveryRecordInSecondsAndTheValueRules) {
  Subscriber sub(server_.url(), "metrics.test");
  ASSERT_TRUE(sub.ok());
  auto s = make(R"("flush_delay":"0s")");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name(), "NatsSink(nt)");

  // Seconds, truncated; NaN left out; unsigned above the signed range as the signed maximum.
  EXPECT_FALSE(s->Write(rec("m1", {{"nan", std::nan("")}, {"v", int64_t(7)}}, kT)));
  EXPECT_FALSE(s->Write(rec("m2", {{"u", std::numeric_limits<uint64_t>::max()}, {"f", 2.5}}, kT)));
  // Only an infinite float: the record cannot be encoded.
  orvcore::Error err = s->Write(rec("m3", {{"inf", std::numeric_limits<double>::infinity()}}, kT));
  EXPECT_TRUE(err);
  EXPECT_FALSE(s->Write(rec("m4", {{"s", std::string("x")}, {"b", true}}, kT)));

  EXPECT_EQ(sub.Next().value_or(""), "m1,hostname=node1 v=7i 1700000000\n");
  EXPECT_EQ(sub.Next().value_or(""), "m2,hostname=node1 f=2.5,u=9223372036854775807i 1700000000\n");
  EXPECT_EQ(sub.Next().value_or(""), "m4,hostname=node1 b=true,s=\"x\" 1700000000\n");
  EXPECT_FALSE(sub.Next(200));
  bool logged = false;
  for (const auto& l : cap_.Errors())
    logged = logged || (l.find("[NatsSink(nt)|") != std::string::npos && l.find("] [Write:") != std::string::npos);
  EXPECT_TRUE(logged);
  s->Close();
}

TEST_F(NatsSinkTest, DelayBatchesRecordsIntoOneMessageAndCloseSendsTheRest) {
  Subscriber sub(server_.url(), "metrics.test");
  ASSERT_TRUE(sub.ok());
  auto s = make(R"("flush_delay":"300ms","meta_as_tags":["unit"])");
  ASSERT_TRUE(s);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i)
    ASSERT_FALSE(s->Write(rec("m", {{"v", int64_t(i)}}, kT, {{"hostname", "n"}}, {{"unit", "B"}, {"x", "y"}})));
  // Due flush_delay after the first record; later records do not move it.
  EXPECT_GE(s->FlushDue(), start + std::chrono::milliseconds(300));
  EXPECT_LT(s->FlushDue(), start + std::chrono::milliseconds(400));
  flushWhenDue(*s);
  EXPECT_EQ(s->FlushDue(), orvchan::SteadyClock::time_point::max());
  auto msg = sub.Next();
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(msg);
  std::string want;
  for (int i = 0; i < 5; ++i) want += "m,hostname=n,unit=B v=" + std::to_string(i) + "i 1700000000\n";
  EXPECT_EQ(*msg, want);
  EXPECT_GE(waited, std::chrono::milliseconds(250));

  // A record buffered at Close is not lost.
  ASSERT_FALSE(s->Write(rec("last", {{"v", 1.0}}, kT, {})));
  s->Close();
  EXPECT_EQ(sub.Next().value_or(""), "last v=1 1700000000\n");
}

TEST_F(NatsSinkTest, LongRecordIsSplitIntoLinesOfAtMost1024Bytes) {
  Subscriber sub(server_.url(), "metrics.test");
  ASSERT_TRUE(sub.ok());
  auto s = make(R"("flush_delay":"0s")");
  ASSERT_TRUE(s);
  orvmetric::FieldMap f;
  for (int i = 0; i < 200; ++i) f.set("field_" + std::to_string(i), int64_t(1000000 + i));
  ASSERT_FALSE(s->Write(rec("wide", f, kT)));
  auto msg = sub.Next();
  ASSERT_TRUE(msg);
  size_t lines = 0, fields = 0, pos = 0;
  while (pos < msg->size()) {
    size_t nl = msg->find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = msg->substr(pos, nl - pos);
    EXPECT_LE(line.size() + 1, 1024u);
    EXPECT_EQ(line.rfind("wide,hostname=node1 ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 11), " 1700000000");
    fields += static_cast<size_t>(std::count(line.begin(), line.end(), '=')) - 1;
    ++lines;
    pos = nl + 1;
  }
  EXPECT_GT(lines, 1u);
  EXPECT_EQ(fields, 200u);

  // A single field that cannot fit a line of its own fails the record.
  EXPECT_TRUE(s->Write(rec("big", {{"s", std::string(2000, 'x')}}, kT)));
  EXPECT_FALSE(sub.Next(200));
}

TEST_F(NatsSinkTest, ConfigurationErrors) {
  struct Case {
    std::string raw, err;
  } cases[] = {
      {R"({"type":"nats","port":"1","subject":"s"})", "not all configuration variables set required by NatsSink"},
      {R"({"type":"nats","host":"h","subject":"s"})", "not all configuration variables set required by NatsSink"},
      {R"({"type":"nats","host":"h","port":"1"})", "not all configuration variables set required by NatsSink"},
      {R"({"type":"nats","host":"h","port":"1","subject":"s","server":"x"})", "json: unknown field \"server\""},
      {R"({"type":"nats","host":"h","port":5,"subject":"s"})", "json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    auto [s, err] = sinks::NewNatsSink("bad", c.raw);
    EXPECT_FALSE(s) << c.raw;
    EXPECT_NE(err.message().find(c.err), std::string::npos) << c.raw << " -> " << err.message();
  }
  // Keys are matched without regard to case, too.
  auto [ok, okErr] = sinks::NewNatsSink("case", R"({"Type":"nats","HOST":"127.0.0.1","Port":")" +
                                                   std::to_string(server_.port()) + R"(","Subject":"s"})");
  EXPECT_TRUE(ok) << okErr.message();

  auto [d, derr] = sinks::NewNatsSink("delay", entry(server_, R"("flush_delay":"soon")"));
  EXPECT_FALSE(d);
  EXPECT_EQ(derr.message(), "time: invalid duration \"soon\"");

  // Nobody listening: logged once, and the sink is there all the same (it
  // delivers once the server is up; see NatsSinkDownAtStart).
  int free = testsupport::FreePort();
  auto [n, nerr] = sinks::NewNatsSink(
      "down", R"({"type":"nats","host":"127.0.0.1","port":")" + std::to_string(free) + R"(","subject":"s"})");
  EXPECT_TRUE(n) << nerr.message();
  EXPECT_EQ(cap_.CountError("] [Connect to nats://127.0.0.1:" + std::to_string(free) + " failed:"), 1u);
}

TEST(NatsSinkAuth, UserAndPasswordAreUsedOnlyTogether) {
  if (!NatsServer::Available()) GTEST_SKIP();
  NatsServer server(NatsServerOptions{"metrics", "s3cret"});
  ASSERT_TRUE(server.Start());
  harness::LogCapture cap;
  auto [good, gerr] = sinks::NewNatsSink("a", entry(server, R"("user":"metrics","password":"s3cret","flush_delay":"0s")"));
  EXPECT_TRUE(good) << gerr.message();
  auto [wrong, werr] = sinks::NewNatsSink("b", entry(server, R"("user":"metrics","password":"nope")"));
  EXPECT_FALSE(wrong);
  EXPECT_NE(werr.message().find("unable to connect: "), std::string::npos);
  // A user without password connects without credentials, which this server refuses.
  auto [half, herr] = sinks::NewNatsSink("c", entry(server, R"("user":"metrics")"));
  EXPECT_FALSE(half);
  cap.Stop();
  // The password never shows in a log line.
  for (const auto* v : {&cap.Debugs(), &cap.Infos(), &cap.Errors()})
    for (const auto& l : *v) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  for (const auto* v : {&cap.Debugs(), &cap.Infos(), &cap.Errors()})
    for (const auto& l : *v) EXPECT_EQ(l.find("nope"), std::string::npos) << l;

  Subscriber sub("nats://metrics:s3cret@127.0.0.1:" + std::to_string(server.port()), "metrics.test");
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(good->Write(rec("m", {{"v", int64_t(1)}}, kT)));
  EXPECT_EQ(sub.Next().value_or(""), "m,hostname=node1 v=1i 1700000000\n");
}

TEST(NatsSinkPayload, BatchLargerThanTheServerAllowsGoesOutInSeveralMessages) {
  if (!NatsServer::Available()) GTEST_SKIP();
  NatsServerOptions o;
  o.maxPayload = 2048;
  NatsServer server(o);
  ASSERT_TRUE(server.Start());
  Subscriber sub(server.url(), "metrics.test");
  ASSERT_TRUE(sub.ok());
  auto [s, err] = sinks::NewNatsSink("p", entry(server, R"("flush_delay":"1h")"));
  ASSERT_TRUE(s) << err.message();
  std::string want;
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE(s->Write(rec("m", {{"v", int64_t(i)}}, kT)));
    want += "m,hostname=node1 v=" + std::to_string(i) + "i 1700000000\n";
  }
  ASSERT_FALSE(s->Flush());
  std::string got;
  int messages = 0;
  while (got.size() < want.size()) {
    auto m = sub.Next();
    if (!m) break;
    EXPECT_LE(m->size(), 2048u);
    EXPECT_EQ(m->back(), '\n');
    got += *m;
    ++messages;
  }
  EXPECT_EQ(got, want);
  EXPECT_GT(messages, 1);
  s->Close();
}

TEST(NatsSinkRestart, RecordsFlowAgainAfterTheServerComesBack) {
  if (!NatsServer::Available()) GTEST_SKIP();
  NatsServer server;
  ASSERT_TRUE(server.Start());
  harness::LogCapture cap;
  auto [s, err] = sinks::NewNatsSink("r", entry(server, R"("flush_delay":"0s")"));
  ASSERT_TRUE(s) << err.message();
  {
    Subscriber sub(server.url(), "metrics.test");
    ASSERT_TRUE(sub.ok());
    ASSERT_FALSE(s->Write(rec("before", {{"v", int64_t(1)}}, kT)));
    EXPECT_EQ(sub.Next().value_or(""), "before,hostname=node1 v=1i 1700000000\n");
  }
  server.Stop();
  // While the server is away, writes still succeed (the client buffers).
  EXPECT_FALSE(s->Write(rec("during", {{"v", int64_t(2)}}, kT)));
  ASSERT_TRUE(server.Start());
  Subscriber sub(server.url(), "metrics.test");
  ASSERT_TRUE(sub.ok());
  // The client reconnects on its own schedule; keep writing until one arrives.
  std::optional<std::string> got;
  for (int i = 0; i < 60 && !got; ++i) {
    ASSERT_FALSE(s->Write(rec("after", {{"v", int64_t(3)}}, kT)));
    got = sub.Next(250);
  }
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(" v="), std::string::npos);
  s->Close();
  cap.Stop();
  bool disc = false, reconn = false;
  for (const auto& l : cap.Errors()) disc = disc || l.find("disconnected from") != std::string::npos;
  for (const auto& l : cap.Infos()) reconn = reconn || l.find("reconnected to") != std::string::npos;
  EXPECT_TRUE(disc);
  EXPECT_TRUE(reconn);
}

}  // namespace

namespace {

// A test-side client that reads every message a stream holds.
struct StreamReader {
  std::unique_ptr<natsclient::Connection> c;
  explicit StreamReader(const NatsServer& server, const std::string& stream, const std::string& subject) {
    auto [conn, err] = natsclient::Connection::Connect(server.url(), "", "", "reader");
    EXPECT_TRUE(conn) << err.message();
    c = std::move(conn);
    if (!c) return;
    natsclient::Connection::StreamSettings st;
    st.name = stream;
    st.subject = subject;
    orvcore::Error serr = c->UseStream(st);
    EXPECT_FALSE(serr) << serr.message();
  }
  // The values of field v in the lines of all messages, in stream order.
  std::vector<int64_t> Values(const std::string& subject) {
    std::vector<int64_t> out;
    if (!c || c->PullSubscribe(subject, "reader")) return out;
    for (;;) {
      auto [n, err] = c->Fetch(256, std::chrono::milliseconds(500), [&out](std::string_view p) {
        for (size_t pos = 0; pos < p.size();) {
          size_t nl = p.find('\n', pos);
          std::string line(p.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
          size_t v = line.find(" v=");
          if (v != std::string::npos) out.push_back(std::stoll(line.substr(v + 3)));
          if (nl == std::string_view::npos) break;
          pos = nl + 1;
        }
        return true;
      });
      if (err || n == 0) break;
    }
    return out;
  }
};

// The number of messages the stream holds now (0 when unknown).
uint64_t streamMessages(const NatsServer& server, const std::string& stream) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, server.url().c_str()) != NATS_OK) return 0;
  jsCtx* js = nullptr;
  uint64_t n = 0;
  if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK && si) {
      n = si->State.Msgs;
      jsStreamInfo_Destroy(si);
    }
    jsCtx_Destroy(js);
  }
  natsConnection_Destroy(nc);
  return n;
}

// The server stops in the middle of a run and comes back: the engine holds
// and repeats the batches, so every record arrives; through JetStream each
// exactly once (a repeat whose acknowledgement was lost is folded by its
// message id). Core NATS acknowledges nothing, so there a record may come
// twice, never not at all. A stream on the subject keeps what the server
// took, so nothing depends on when a subscriber reconnects.
TEST(NatsSinkRestart, NothingIsLostWhileTheServerIsAway) {
  if (!NatsServer::Available()) GTEST_SKIP();
  for (bool jetstream : {false, true}) {
    SCOPED_TRACE(jetstream ? "jetstream" : "core");
    NatsServerOptions o;
    o.jetstream = true;
    NatsServer server(o);
    ASSERT_TRUE(server.Start());
    harness::LogCapture cap;
    StreamReader reader(server, "CAP", "metrics.test");
    auto [s, err] = sinks::NewNatsSink(
        "r", entry(server, std::string(R"("flush_delay":"1h","stream":"CAP","jetstream":)") +
                               (jetstream ? "true" : "false")));
    ASSERT_TRUE(s) << err.message();
    int next = 0;
    auto batch = [&](int n) {
      for (int i = 0; i < n; ++i, ++next) ASSERT_FALSE(s->Write(rec("m", {{"v", int64_t(next)}}, kT)));
      ASSERT_FALSE(s->Flush());
    };
    batch(10);
    // Core NATS confirms that the server has a message, not that its stream
    // stored it yet: let the first batch settle before the server goes.
    ASSERT_TRUE(testsupport::WaitFor([&] { return streamMessages(server, "CAP") >= 1; }, std::chrono::seconds(5)));
    server.Stop();
    batch(10);
    batch(10);
    ASSERT_TRUE(testsupport::WaitFor([&] { return cap.CountError("] [Flush: ") > 0; }, std::chrono::seconds(5)));
    ASSERT_TRUE(server.Start());
    batch(10);
    s->Close();
    auto values = reader.Values("metrics.test");
    std::set<int64_t> unique(values.begin(), values.end());
    EXPECT_EQ(unique.size(), 40u);
    EXPECT_EQ(*unique.begin(), 0);
    EXPECT_EQ(*unique.rbegin(), 39);
    if (jetstream) {
      EXPECT_EQ(values.size(), 40u);
    }
    EXPECT_EQ(cap.CountError("records not delivered"), 0u);
    // One entry when the peer starts failing, one when it answers again.
    EXPECT_EQ(cap.CountError("] [Flush: "), 1u);
    EXPECT_EQ(cap.CountInfo("delivering again after"), 1u);
  }
}

// A server that is down when the sink starts: the sink is there, logs it
// once, and delivers what it was given once the server is up.
TEST(NatsSinkDownAtStart, DeliversOnceTheServerIsUp) {
  if (!NatsServer::Available()) GTEST_SKIP();
  NatsServerOptions o;
  o.jetstream = true;
  o.port = testsupport::FreePort();
  NatsServer server(o);
  harness::LogCapture cap;
  auto [s, err] = sinks::NewNatsSink(
      "late", R"({"type":"nats","host":"127.0.0.1","port":")" + std::to_string(o.port) +
                  R"(","subject":"metrics.test","flush_delay":"1h","jetstream":true,"stream":"LATE"})");
  ASSERT_TRUE(s) << err.message();
  EXPECT_EQ(cap.CountError("failed: server not reachable; records are kept and delivered once it is up"), 1u);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(s->Write(rec("m", {{"v", int64_t(i)}}, kT)));
  ASSERT_FALSE(s->Flush());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(testsupport::WaitFor([&] { return cap.CountInfo("connected to nats://127.0.0.1") > 0; },
                                   std::chrono::seconds(10)));
  s->Close();
  StreamReader reader(server, "LATE", "metrics.test");
  auto values = reader.Values("metrics.test");
  EXPECT_EQ(values.size(), 20u);
  EXPECT_EQ(cap.CountError("records not delivered"), 0u);
}

}  // namespace
