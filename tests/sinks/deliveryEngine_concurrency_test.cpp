// The delivery engine under load: many sinks submitting while their peers
// fail and recover, full buffers, refusals, Close at its deadline and the
// spool hook. Whatever happens, every record submitted is either delivered
// once or counted as dropped, and an ordered sink's batches arrive in order.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orvCore/admission.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/deliveryEngine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A peer of one sink: records the batch numbers it took, fails while down.
struct Peer {
  std::atomic<bool> down{false};
  std::atomic<int> status{0};  // answer while down: 0 no answer, else an HTTP status
  std::mutex m;
  std::vector<uint64_t> got;  // batch numbers, in the order taken
  std::atomic<uint64_t> records{0};

  sinks::SendResult send(std::string_view body, uint64_t n) {
    if (down.load()) {
      const int st = status.load();
      if (st != 0 && sinks::SendResult::KindOfStatus(st) == sinks::SendResult::kRefused)
        return sinks::SendResult::Refused("refused " + std::to_string(st));
      return sinks::SendResult::Retry("peer down");
    }
    std::lock_guard<std::mutex> lk(m);
    got.push_back(std::stoull(std::string(body.substr(0, body.find(' ')))));
    records += n;
    return sinks::SendResult::Delivered();
  }
  std::vector<uint64_t> Got() {
    std::lock_guard<std::mutex> lk(m);
    return got;
  }
};

// A batch of n records whose body begins with its number.
std::string body(uint64_t batch, uint64_t n) {
  std::string b = std::to_string(batch) + " ";
  for (uint64_t i = 0; i < n; ++i) b += "m value=1i\n";
  return b;
}

sinks::DeliveryQueue::Options opts(const std::string& name, int inFlight, uint64_t bufferBytes) {
  sinks::DeliveryQueue::Options o;
  o.name = name;
  o.maxInFlight = inFlight;
  o.bufferMaxBytes = bufferBytes;
  o.retry.initial = 1ms;
  o.retry.max = 4ms;
  return o;
}

uint64_t droppedOf(const std::string& component, const std::string& reason = "") {
  uint64_t n = 0;
  for (const auto& d : orvcore::DroppedCounts())
    if (d.component == component && (reason.empty() || d.reason == reason)) n += d.records;
  return n;
}

bool increasing(const std::vector<uint64_t>& v) {
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] <= v[i - 1]) return false;
  return true;
}

class DeliveryEngineConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    orvcore::ResetDroppedCounts();
    orvcore::ResetAdmissionForTest();
    orvlogger::SetCapture(&cap_);
  }
  void TearDown() override { orvlogger::SetCapture(nullptr); }
  orvlogger::Capture cap_;
};

TEST_F(DeliveryEngineConcurrency, ManySinksWhosePeersFailAndRecoverLoseNothingUncounted) {
  constexpr int kSinks = 10;
  constexpr uint64_t kBatches = 400;
  struct S {
    Peer peer;
    std::unique_ptr<sinks::DeliveryQueue> q;
    uint64_t submitted = 0;
    bool ordered = false;
  };
  std::vector<std::unique_ptr<S>> all;
  for (int i = 0; i < kSinks; ++i) {
    auto s = std::make_unique<S>();
    s->ordered = i % 2 == 0;
    // Some buffers small enough to overflow while their peer is down.
    const uint64_t buf = i % 3 == 0 ? 2000 : 1u << 20;
    auto [q, err] = sinks::DeliveryQueue::Open(opts("S" + std::to_string(i), s->ordered ? 1 : 4, buf),
                                               [p = &s->peer](std::string_view b, uint64_t n) { return p->send(b, n); });
    ASSERT_FALSE(err);
    s->q = std::move(q);
    all.push_back(std::move(s));
  }
  std::atomic<bool> stop{false};
  std::thread flapper([&] {
    for (int k = 0; !stop.load(); ++k) {
      for (int i = 0; i < kSinks; ++i) all[i]->peer.down.store((k + i) % 3 == 0);
      std::this_thread::sleep_for(2ms);
    }
    for (auto& s : all) s->peer.down.store(false);
  });
  std::vector<std::thread> writers;
  for (auto& sp : all) {
    writers.emplace_back([s = sp.get()] {
      for (uint64_t b = 1; b <= kBatches; ++b) {
        const uint64_t n = 1 + b % 5;
        s->q->Submit(body(b, n), n);
        s->submitted += n;
        if (b % 50 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop.store(true);
  flapper.join();
  for (int i = 0; i < kSinks; ++i) {
    S& s = *all[i];
    const std::string name = "S" + std::to_string(i);
    const uint64_t lost = s.q->Close(Clock::now() + 10s);
    EXPECT_EQ(s.peer.records.load() + lost, s.submitted) << name;
    EXPECT_EQ(droppedOf(name), lost) << name;
    EXPECT_EQ(droppedOf(name, "shutdown"), 0u) << name << ": the peer was up, Close had time";
    if (s.ordered) {
      EXPECT_TRUE(increasing(s.peer.Got())) << name;
    }
    if (i % 3 != 0) {
      EXPECT_EQ(lost, 0u) << name;
    }
  }
  EXPECT_TRUE(orvcore::AdmissionOpen());
}

TEST_F(DeliveryEngineConcurrency, CloseGivesUpAtItsDeadlineAndCountsTheRest) {
  Peer peer;
  peer.down.store(true);
  auto [q, err] = sinks::DeliveryQueue::Open(opts("Down", 2, 1u << 20),
                                             [&peer](std::string_view b, uint64_t n) { return peer.send(b, n); });
  ASSERT_FALSE(err);
  for (uint64_t b = 1; b <= 20; ++b) q->Submit(body(b, 3), 3);
  const auto start = Clock::now();
  EXPECT_EQ(q->Close(start + 200ms), 60u);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(droppedOf("Down", "shutdown"), 60u);
  EXPECT_EQ(q->Close(Clock::now()), 60u);  // idempotent
  // One entry with the cause, however many attempts failed.
  int causes = 0;
  for (const auto& e : cap_.error) causes += e.find("peer down") != std::string::npos;
  EXPECT_EQ(causes, 1) << ::testing::PrintToString(cap_.error);
}

TEST_F(DeliveryEngineConcurrency, PeerBackBeforeTheDeadlineGetsEverything) {
  Peer peer;
  peer.down.store(true);
  auto [q, err] = sinks::DeliveryQueue::Open(opts("Back", 1, 1u << 20),
                                             [&peer](std::string_view b, uint64_t n) { return peer.send(b, n); });
  ASSERT_FALSE(err);
  for (uint64_t b = 1; b <= 50; ++b) q->Submit(body(b, 2), 2);
  std::thread up([&] {
    std::this_thread::sleep_for(50ms);
    peer.down.store(false);
  });
  EXPECT_EQ(q->Close(Clock::now() + 10s), 0u);
  up.join();
  EXPECT_EQ(peer.records.load(), 100u);
  EXPECT_TRUE(increasing(peer.Got()));
  bool again = false;
  for (const auto& e : cap_.info) again |= e.find("delivering again") != std::string::npos;
  EXPECT_TRUE(again) << ::testing::PrintToString(cap_.info);
}

TEST_F(DeliveryEngineConcurrency, RefusedAndExhaustedBatchesAreDroppedAndCounted) {
  Peer refusing;
  refusing.down.store(true);
  refusing.status.store(400);
  auto [q, err] = sinks::DeliveryQueue::Open(opts("Refuse", 1, 1u << 20),
                                             [&refusing](std::string_view b, uint64_t n) { return refusing.send(b, n); });
  ASSERT_FALSE(err);
  for (uint64_t b = 1; b <= 10; ++b) q->Submit(body(b, 4), 4);
  EXPECT_EQ(q->Close(Clock::now() + 10s), 40u);
  EXPECT_EQ(droppedOf("Refuse", "refused by server"), 40u);

  Peer down;
  down.down.store(true);
  auto o = opts("Limited", 1, 1u << 20);
  o.retry.maxAttempts = 3;
  std::atomic<int> calls{0};
  auto [q2, err2] = sinks::DeliveryQueue::Open(o, [&](std::string_view b, uint64_t n) {
    ++calls;
    return down.send(b, n);
  });
  ASSERT_FALSE(err2);
  for (uint64_t b = 1; b <= 5; ++b) q2->Submit(body(b, 1), 1);
  EXPECT_EQ(q2->Close(Clock::now() + 10s), 5u);
  EXPECT_EQ(droppedOf("Limited", "retries exhausted"), 5u);
  EXPECT_EQ(calls.load(), 15);
}

TEST_F(DeliveryEngineConcurrency, FullBufferClosesAdmissionAndOpensItAgainWhenDrained) {
  Peer peer;
  peer.down.store(true);
  auto [q, err] = sinks::DeliveryQueue::Open(opts("Adm", 1, 4000),
                                             [&peer](std::string_view b, uint64_t n) { return peer.send(b, n); });
  ASSERT_FALSE(err);
  uint64_t submitted = 0;
  for (uint64_t b = 1; b <= 300; ++b) {
    q->Submit(body(b, 1), 1);
    ++submitted;
  }
  EXPECT_FALSE(orvcore::AdmissionOpen());
  EXPECT_GT(droppedOf("Adm", "buffer full"), 0u);
  peer.down.store(false);
  for (int i = 0; i < 5000 && !orvcore::AdmissionOpen(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(orvcore::AdmissionOpen());
  const uint64_t lost = q->Close(Clock::now() + 10s);
  EXPECT_EQ(peer.records.load() + lost, submitted);
  // The newest batch arrived; the dropped ones were the oldest.
  auto got = peer.Got();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 300u);
  EXPECT_TRUE(increasing(got));
}

// An in-memory store behind the spool hook, shared between two queues as a
// directory is between two runs of the daemon.
struct MemSpool final : sinks::SpoolStore {
  struct Data {
    std::mutex m;
    std::deque<std::pair<std::string, uint64_t>> q;
  };
  explicit MemSpool(std::shared_ptr<Data> d) : d_(std::move(d)) {}
  orvcore::Error Append(std::string_view body, uint64_t records) override {
    std::lock_guard<std::mutex> lk(d_->m);
    d_->q.emplace_back(std::string(body), records);
    return {};
  }
  bool Front(std::string& body, uint64_t& records) override {
    std::lock_guard<std::mutex> lk(d_->m);
    if (d_->q.empty()) return false;
    body = d_->q.front().first;
    records = d_->q.front().second;
    return true;
  }
  void PopFront() override {
    std::lock_guard<std::mutex> lk(d_->m);
    d_->q.pop_front();
  }
  uint64_t Bytes() const override {
    std::lock_guard<std::mutex> lk(d_->m);
    uint64_t n = 0;
    for (const auto& e : d_->q) n += e.first.size();
    return n;
  }
  uint64_t Records() const override {
    std::lock_guard<std::mutex> lk(d_->m);
    uint64_t n = 0;
    for (const auto& e : d_->q) n += e.second;
    return n;
  }
  bool Empty() const override {
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->q.empty();
  }
  orvcore::Error Sync() override { return {}; }
  std::shared_ptr<Data> d_;
};

TEST_F(DeliveryEngineConcurrency, SpoolKeepsOrderAcrossAnOutageAndARestart) {
  auto data = std::make_shared<MemSpool::Data>();
  sinks::SetSpoolFactory([data](const sinks::SpoolOptions&) {
    return std::make_pair(std::unique_ptr<sinks::SpoolStore>(new MemSpool(data)), orvcore::Error());
  });
  Peer peer;
  peer.down.store(true);
  auto o = opts("Spooled", 1, 1u << 20);
  o.spool.path = "/nonexistent-unused";
  {
    auto [q, err] = sinks::DeliveryQueue::Open(o, [&peer](std::string_view b, uint64_t n) { return peer.send(b, n); });
    ASSERT_FALSE(err);
    for (uint64_t b = 1; b <= 30; ++b) q->Submit(body(b, 2), 2);
    // Down to the end: what is left goes to the spool, nothing is dropped.
    EXPECT_EQ(q->Close(Clock::now() + 100ms), 0u);
  }
  {
    std::lock_guard<std::mutex> lk(data->m);
    EXPECT_EQ(data->q.size(), 30u);
  }
  peer.down.store(false);
  auto [q, err] = sinks::DeliveryQueue::Open(o, [&peer](std::string_view b, uint64_t n) { return peer.send(b, n); });
  ASSERT_FALSE(err);
  for (uint64_t b = 31; b <= 40; ++b) q->Submit(body(b, 2), 2);
  EXPECT_EQ(q->Close(Clock::now() + 10s), 0u);
  sinks::SetSpoolFactory(nullptr);
  auto got = peer.Got();
  EXPECT_EQ(got.size(), 40u);
  EXPECT_TRUE(increasing(got)) << ::testing::PrintToString(got);
  EXPECT_EQ(peer.records.load(), 80u);
}

}  // namespace

// A waiter is told only after every batch submitted before it is settled:
// with several sends in flight completing out of order and a flapping
// peer, the peer holds at least the records submitted before each waiter
// when that waiter fires, the waiters fire in order, and all of them fire.
TEST(DeliveryEngineSettled, WaitersFireInOrderOnlyAfterEverythingBeforeThemIsDelivered) {
  orvcore::ResetAdmissionForTest();
  Peer peer;
  auto [q, err] = sinks::DeliveryQueue::Open(opts("Settle", 4, 1u << 22),
                                             [&peer](std::string_view b, uint64_t n) { return peer.send(b, n); });
  ASSERT_FALSE(err);
  std::atomic<bool> stop{false};
  std::thread flapper([&] {
    for (int k = 0; !stop.load(); ++k) {
      peer.down.store(k % 3 == 0);
      std::this_thread::sleep_for(1ms);
    }
    peer.down.store(false);
  });
  constexpr int kWaiters = 300;
  struct Seen {
    uint64_t before = 0;      // records submitted before the waiter
    uint64_t atFire = 0;      // records the peer had when it fired
    int order = -1;
    bool delivered = false;
  };
  std::vector<Seen> seen(kWaiters);
  std::atomic<int> fired{0};
  uint64_t submitted = 0;
  for (int w = 0; w < kWaiters; ++w) {
    for (int b = 0; b < 3; ++b) {
      const uint64_t n = 1 + (w + b) % 4;
      q->Submit(body(static_cast<uint64_t>(w * 3 + b), n), n);
      submitted += n;
    }
    seen[w].before = submitted;
    if (w % 20 == 0) std::this_thread::sleep_for(1ms);  // let the peer flap under the waiters
    q->WhenSettled([&, w](bool ok) {
      seen[w].atFire = peer.records.load();
      seen[w].delivered = ok;
      seen[w].order = fired.fetch_add(1);
    });
  }
  stop.store(true);
  flapper.join();
  EXPECT_EQ(q->Close(Clock::now() + 10s), 0u);
  ASSERT_EQ(fired.load(), kWaiters);
  for (int w = 0; w < kWaiters; ++w) {
    EXPECT_TRUE(seen[w].delivered) << w;
    EXPECT_GE(seen[w].atFire, seen[w].before) << w;
    EXPECT_EQ(seen[w].order, w);
  }
  // Nothing waits: told at once.
  bool now = false;
  q->WhenSettled([&now](bool ok) { now = ok; });
  EXPECT_TRUE(now);
}

// Shutdown with the peer away: waiters behind a lost batch hear false,
// those whose batches were delivered before hear true; given-up batches
// (refused) count as settled, not lost.
TEST(DeliveryEngineSettled, WaitersBehindBatchesLostAtShutdownHearFalse) {
  orvcore::ResetAdmissionForTest();
  Peer peer;
  auto [q, err] = sinks::DeliveryQueue::Open(opts("SettleLost", 2, 1u << 20),
                                             [&peer](std::string_view b, uint64_t n) { return peer.send(b, n); });
  ASSERT_FALSE(err);
  std::atomic<int> first{-1}, refused{-1}, second{-1};
  q->Submit(body(1, 2), 2);
  q->WhenSettled([&](bool ok) { first = ok; });
  for (int i = 0; i < 1000 && first.load() < 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(first.load(), 1);
  peer.status.store(400);
  peer.down.store(true);
  q->Submit(body(2, 2), 2);
  q->WhenSettled([&](bool ok) { refused = ok; });
  for (int i = 0; i < 1000 && refused.load() < 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(refused.load(), 1) << "refused and counted is settled";
  peer.status.store(0);
  q->Submit(body(3, 2), 2);
  q->Submit(body(4, 2), 2);
  q->WhenSettled([&](bool ok) { second = ok; });
  EXPECT_EQ(second.load(), -1);
  EXPECT_EQ(q->Close(Clock::now() + 50ms), 6u);
  EXPECT_EQ(second.load(), 0);
  // After Close nothing more is delivered: a waiter now hears false.
  std::atomic<int> late{-1};
  q->WhenSettled([&](bool ok) { late = ok; });
  EXPECT_EQ(late.load(), 0);
}
