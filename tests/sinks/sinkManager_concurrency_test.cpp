#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/deliveryMarker.h"
#include "sinks/deliveryEngine.h"
#include "sinks/fakeSink.h"
#include "sinks/sinkManager.h"
#include "support/testProcess.h"
#include "support/harness.h"

namespace {

orvmetric::OrvMetricPtr record(int i) {
  return orvmetric::New(fmt::format("r{}", i), {}, {}, {{"value", 1.0}}, orvcore::FromUnix(1)).value;
}

template <class F>
bool waitFor(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace

// Close while the input queue is full and a Write is in progress: the worker
// finishes the burst, writes what the router had handed over (it has
// stopped, so no more comes), then closes every sink on its own thread,
// never during a Write, and only then does Close return.
TEST(SinkManagerConcurrency, CloseDuringBurstWritesWhatWasQueuedThenCloses) {
  harness::LogCapture log;
  testsupport::TempDir dir;
  const auto sinksFile = orvconfig::json::parse(R"({"a": {"type": "fake"}, "b": {"type": "fake"}})");
  sinktest::Journal journal;
  auto registry = sinktest::Registry(&journal);
  orvchan::WaitGroup wg;
  auto [m, err] = sinks::NewSinkManager(&wg, sinksFile, registry);
  ASSERT_FALSE(err);
  auto in = orvmetric::MakeMetricChan(200);
  m->AddInput(in);
  journal.hold = true;
  m->Start();
  in->Send(record(0));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lk(journal.mu);
    return journal.waiting == 1;
  }));
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(in->TrySend(record(i)));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    m->Close();
    closed = true;
  });
  // Close waits for the worker, which waits in Write.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed);
  journal.release();
  closer.join();
  wg.Wait();
  auto events = journal.snapshot();
  size_t writesA = journal.count("a close") ? 0 : 0;
  for (const auto& e : events) writesA += e.rfind("a write ", 0) == 0;
  EXPECT_EQ(writesA, 201u);
  EXPECT_EQ(journal.count("a close"), 1u);
  EXPECT_EQ(journal.count("b close"), 1u);
  // Closing comes after the last write.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "a close");
  EXPECT_EQ(events.back(), "b close");
  for (const auto& e : events) {
    EXPECT_EQ(e.find("after close"), std::string::npos) << e;
    EXPECT_EQ(e.find("during write"), std::string::npos) << e;
    EXPECT_EQ(e.find("concurrent"), std::string::npos) << e;
  }
  log.Stop();
}

// Producers flood the manager while it is closed at a random moment: no lost
// handshake, no deadlock, every sink closed once.
TEST(SinkManagerConcurrency, FloodAndClose) {
  harness::LogCapture log;
  testsupport::TempDir dir;
  const auto sinksFile = orvconfig::json::parse(R"({"a": {"type": "fake"}, "b": {"type": "failing"}})");
  for (int round = 0; round < 20; ++round) {
    sinktest::Journal journal;
    auto registry = sinktest::Registry(&journal);
    orvchan::WaitGroup wg;
    auto [m, err] = sinks::NewSinkManager(&wg, sinksFile, registry);
    ASSERT_FALSE(err);
    auto in = orvmetric::MakeMetricChan(200);
    m->AddInput(in);
    m->Start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; !stop && i < 100000; ++i) (void)in->TrySend(record(p * 1000000 + i));  // a full queue drops it
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    m->Close();
    stop = true;
    for (auto& t : producers) t.join();
    wg.Wait();
    EXPECT_EQ(journal.count("a close"), 1u);
    EXPECT_EQ(journal.count("b close"), 1u);
    EXPECT_EQ(journal.count("a write after close"), 0u);
  }
  log.Stop();
}

namespace {

// A peer for the engine: keeps the record names it took, fails now and then.
struct MarkerPeer {
  std::mutex mu;
  std::set<std::string> got;
  std::atomic<int> calls{0};
  sinks::SendResult send(std::string_view body) {
    if (calls.fetch_add(1) % 3 == 1) return sinks::SendResult::Retry("flap");
    std::lock_guard<std::mutex> lk(mu);
    for (size_t at = 0; at < body.size();) {
      size_t nl = body.find('\n', at);
      got.insert(std::string(body.substr(at, nl - at)));
      at = nl + 1;
    }
    return sinks::SendResult::Delivered();
  }
  bool has(const std::string& r) {
    std::lock_guard<std::mutex> lk(mu);
    return got.count(r) > 0;
  }
};

// A network-style sink on the delivery engine: buffers names and submits
// them as a batch of 7 or flushDelay after the first; a marker waits for the
// batch being filled instead of cutting it short, as the real sinks do.
class QueuedSink final : public sinks::sink {
 public:
  QueuedSink(const std::string& n, MarkerPeer* peer, std::chrono::milliseconds flushDelay)
      : flushDelay_(flushDelay) {
    name = n;
    sinks::DeliveryQueue::Options o;
    o.name = n;
    o.maxInFlight = 3;
    o.retry.initial = std::chrono::milliseconds(1);
    o.retry.max = std::chrono::milliseconds(2);
    q_ = sinks::DeliveryQueue::Open(o, [peer](std::string_view b, uint64_t) { return peer->send(b); }).value;
  }
  orvcore::Error Write(const orvmetric::ConstOrvMetricPtr& m) override {
    buf_ += m->Name();
    buf_ += '\n';
    if (n_++ == 0) due_ = orvchan::SteadyClock::now() + flushDelay_;
    if (n_ >= 7) return Flush();
    return {};
  }
  orvcore::Error Flush() override {
    if (n_ > 0) q_->Submit(std::string_view(buf_), n_);
    buf_.clear();
    n_ = 0;
    due_ = orvchan::SteadyClock::time_point::max();
    return {};
  }
  orvchan::SteadyClock::time_point FlushDue() const override { return due_; }
  void WhenDelivered(DeliveredFn done) override { q_->WhenSettled(std::move(done), n_ > 0 ? 1 : 0); }
  void Close() override {
    (void)Flush();
    q_->Close(orvchan::SteadyClock::now() + std::chrono::seconds(10));
  }

 private:
  std::unique_ptr<sinks::DeliveryQueue> q_;
  std::string buf_;
  uint64_t n_ = 0;
  std::chrono::milliseconds flushDelay_;
  orvchan::SteadyClock::time_point due_ = orvchan::SteadyClock::time_point::max();
};

struct QueuedManager {
  explicit QueuedManager(std::chrono::milliseconds flushDelay) {
    const auto sinksFile = orvconfig::json::parse(R"({"a": {"type": "queued"}, "b": {"type": "fake"}})");
    auto registry = sinktest::Registry(&journal);
    registry["queued"] = [this, flushDelay](const std::string& name, const orvconfig::json&,
                                            const orvcore::InitContext&) -> orvcore::Result<std::unique_ptr<sinks::Sink>> {
      return {std::make_unique<QueuedSink>(name, &peer, flushDelay), orvcore::Error()};
    };
    auto [mgr, err] = sinks::NewSinkManager(&wg, sinksFile, registry);
    EXPECT_FALSE(err);
    m = std::move(mgr);
    if (!m) return;
    m->AddInput(in);
    m->Start();
  }
  ~QueuedManager() {
    if (!m) return;
    m->Close();
    wg.Wait();
  }
  harness::LogCapture log;
  sinktest::Journal journal;
  MarkerPeer peer;
  orvchan::WaitGroup wg;
  orvmetric::MetricChan in = orvmetric::MakeMetricChan(200);
  std::unique_ptr<sinks::SinkManager> m;
};

}  // namespace

// Two producers send records and a marker after every batch while the
// engine's sends fail and succeed out of order and the sink's batches span
// the markers (7 records, or 2 ms): a barrier is never done
// before every record of its producer sent ahead of its marker has reached
// the peer, and every barrier ends delivered.
TEST(SinkManagerConcurrency, MarkersAreDeliveredOnlyAfterTheRecordsAheadOfThem) {
  QueuedManager qm(std::chrono::milliseconds(2));
  ASSERT_TRUE(qm.m);
  auto& in = qm.in;
  auto& peer = qm.peer;
  constexpr int kProducers = 2, kBatches = 60, kPerBatch = 25;
  std::vector<std::vector<std::shared_ptr<orvmetric::DeliveryBarrier>>> barriers(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    barriers[p].resize(kBatches);
    producers.emplace_back([&, p] {
      // Built apart: GCC 12's sanitizer builds see a braced field list
      // in this lambda as maybe uninitialised.
      orvmetric::FieldMap fields;
      fields.set("value", orvmetric::Value(1.0));
      for (int b = 0; b < kBatches; ++b) {
        for (int i = 0; i < kPerBatch; ++i) {
          auto r = orvmetric::New(fmt::format("p{}_{}", p, b * kPerBatch + i), {}, {},
                                  fields, orvcore::FromUnix(1)).value;
          in->Send(r);
        }
        barriers[p][b] = std::make_shared<orvmetric::DeliveryBarrier>();
        in->Send(orvmetric::MakeDeliveryMarker(barriers[p][b]));
      }
    });
  }
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) {
    for (int b = 0; b < kBatches; ++b) {
      ASSERT_TRUE(waitFor([&] { return barriers[p][b]->Done(); })) << p << " " << b;
      EXPECT_TRUE(barriers[p][b]->Delivered()) << p << " " << b;
      // Done now: every record ahead of the marker is at the peer already.
      for (int i = 0; i < (b + 1) * kPerBatch; ++i)
        ASSERT_TRUE(peer.has(fmt::format("p{}_{}", p, i))) << p << " " << b << " " << i;
    }
  }
}

// A marker leaves a sink's batch to fill (here until a flush time far
// off); a marker that asks for a flush has every sink flushed first, and
// then it and the markers before it are delivered.
TEST(SinkManagerConcurrency, OnlyAMarkerThatAsksForItFlushesTheSinks) {
  QueuedManager qm(std::chrono::hours(1));
  ASSERT_TRUE(qm.m);
  for (int i = 0; i < 3; ++i) qm.in->Send(record(i));
  auto plain = std::make_shared<orvmetric::DeliveryBarrier>();
  qm.in->Send(orvmetric::MakeDeliveryMarker(plain));
  qm.in->Send(record(99));
  // The manager has passed the plain marker once the other sink has r99.
  ASSERT_TRUE(waitFor([&] {
    auto events = qm.journal.snapshot();
    return std::find(events.begin(), events.end(), "b write r99") != events.end();
  }));
  EXPECT_FALSE(plain->Done()) << "a plain marker cut the batch short";
  EXPECT_FALSE(qm.peer.has("r0"));
  auto flush = std::make_shared<orvmetric::DeliveryBarrier>();
  flush->RequestFlush();
  qm.in->Send(orvmetric::MakeDeliveryMarker(flush));
  ASSERT_TRUE(waitFor([&] { return flush->Done(); }));
  EXPECT_TRUE(flush->Delivered());
  EXPECT_TRUE(plain->Done() && plain->Delivered());
  for (const char* r : {"r0", "r1", "r2", "r99"}) EXPECT_TRUE(qm.peer.has(r)) << r;
}
