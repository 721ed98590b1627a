/*
 * Drives a CollectorManager with probe collectors that count their own calls, and checks which
 * collectors it takes on, how their reads are scheduled and what state Close leaves behind. A test
 * fills a Fixture's registry, builds the manager from a JSON file and, where it goes on to run it,
 * adds the output, starts it and closes it, often after waiting on a probe's counters. The manager
 * raises those counters while the test thread polls them, so they are atomic.
 */
#include "collectors/collectorManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pkg/orvLogger/orvLogger.h"
#include "support/testProcess.h"
#include "support/harness.h"

using namespace std::chrono_literals;

namespace {

// A collector that records what the manager does with it.
class ProbeCollector : public collectors::metricCollector {
 public:
  ProbeCollector(std::string n, bool par, bool failInit = false, orv::Duration readTime = orv::Duration(0))
      : typeName_(std::move(n)), par_(par), failInit_(failInit), readTime_(readTime) {}

  orv::Error Init(const std::string& raw) override {
    std::lock_guard<std::mutex> lk(m_);
    raw_ = raw;
    // Returning before init is set leaves the probe uninitialised, the state in which the manager
    // must neither read nor close it. The raw block is kept even so.
    if (failInit_) return orv::Error("no such device");
    name = typeName_;
    parallel = par_;
    init = true;
    return {};
  }
  void Read(orv::Duration, const collectors::MetricChan& out) override {
    int now = ++active_;
    // Raises maxActive_ to now unless a larger value is already there. A failed exchange reloads
    // seen, so with now at 2 and another thread storing 3 the loop finds 2 > 3 false and stops.
    int seen = maxActive_.load();
    while (now > seen && !maxActive_.compare_exchange_weak(seen, now)) {
    }
    if (readTime_.count() > 0) std::this_thread::sleep_for(readTime_);
    Send(out, "probe", {{"type", "node"}}, {{"source", typeName_}}, {{"value", orvmetric::Value(1.0)}}, orv::Now());
    // Counted down only after Send, so a read held up by the output still counts as active. reads_
    // therefore counts finished reads, not started ones.
    --active_;
    reads_++;
  }
  void Close() override {
    closed_++;
    // The comparison adds 1 for a Close that overlaps a read and 0 otherwise.
    closedWhileReading_ += active_.load() > 0;
    init = false;
  }

  std::string typeName_;
  bool par_, failInit_;
  orv::Duration readTime_;
  std::mutex m_;
  std::string raw_;
  std::atomic<int> reads_{0}, closed_{0}, active_{0}, maxActive_{0}, closedWhileReading_{0};
};

// Owns what the manager is given to work with. The tests declare the manager after the fixture, so
// it is destroyed first, while wg, ticker and out still exist.
struct Fixture {
  testsupport::TempDir dir;
  collectors::CollectorRegistry reg;
  std::shared_ptr<multichanticker::MultiChanTicker> ticker = multichanticker::NewTicker(std::chrono::milliseconds(20));
  orvchan::WaitGroup wg;
  orvmetric::MetricChan out = orvmetric::MakeMetricChan(200);
  std::atomic<bool> draining{true};
  std::thread drain;

  Fixture() {
    // Keeps emptying the queue so that its limit of 200 records does not hold up a read. Recv
    // returning false ends the thread.
    drain = std::thread([this] {
      orvmetric::OrvMetricPtr m;
      while (out->Recv(m)) {
      }
    });
  }
  ~Fixture() {
    ticker->Close();
    // Must come before the join: the drain thread leaves its loop only when Recv returns false,
    // which closing the channel brings about.
    out->Close();
    drain.join();
  }
  // Hands back the pointer it registers, so the test watches the very object the manager drives.
  std::shared_ptr<ProbeCollector> add(const std::string& key, std::shared_ptr<ProbeCollector> c) {
    reg[key] = c;
    return c;
  }
  std::pair<std::unique_ptr<collectors::CollectorManager>, orv::Error> make(const std::string& json) {
    testsupport::WriteFile(dir.file("collectors.json"), json);
    return collectors::NewCollectorManagerFrom(reg, ticker, orv::Duration(0), &wg, dir.file("collectors.json"));
  }
};

}  // namespace

TEST(CollectorManager, InitSkipsUnknownAndFailingCollectors) {
  Fixture f;
  auto good = f.add("good", std::make_shared<ProbeCollector>("GoodCollector", true));
  auto bad = f.add("bad", std::make_shared<ProbeCollector>("BadCollector", true, true));
  harness::LogCapture cap;
  auto [m, err] = f.make(R"({"good": {"x": 1}, "bad": {}, "nosuch": {}})");
  cap.Stop();
  ASSERT_FALSE(err) << err.message();
  // The block arrives in compact form: the file's {"x": 1} reaches Init without its space.
  EXPECT_EQ(good->raw_, R"({"x":1})");
  bool skip = false, failed = false;
  // Both messages name the key used in the file, such as bad, not the type name BadCollector.
  for (const auto& e : cap.Errors()) {
    skip |= e.find("[SKIP unknown collector nosuch]") != std::string::npos;
    failed |= e.find("[Collector bad initialization failed: no such device]") != std::string::npos;
  }
  EXPECT_TRUE(skip);
  EXPECT_TRUE(failed);
  m->AddOutput(f.out);
  m->Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return good->reads_ >= 2; }, 5s));
  m->Close();
  EXPECT_EQ(f.wg.Count(), 0);
  EXPECT_EQ(good->closed_.load(), 1);
  EXPECT_EQ(bad->reads_.load(), 0);
  EXPECT_EQ(bad->closed_.load(), 0);  // never initialised, never closed
}

TEST(CollectorManager, FileErrors) {
  Fixture f;
  auto [m1, e1] = collectors::NewCollectorManagerFrom(f.reg, f.ticker, orv::Duration(0), &f.wg, f.dir.file("missing"));
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.message(), "open " + f.dir.file("missing") + ": no such file or directory");
  auto [m2, e2] = f.make("{not json");
  EXPECT_TRUE(e2);
  EXPECT_EQ(m2, nullptr);
  // A null document and text after the first JSON value are accepted just like an empty object.
  for (const char* ok : {"null", "{}", "{} trailing"}) {
    auto [m, e] = f.make(ok);
    EXPECT_FALSE(e) << ok;
  }
}

// The ticker's interval is 20 ms but a read of p1 or p2 takes 30 ms, so a tick can fall due in the
// middle of one. maxActive_ is kept per probe: 1 means that no two reads of the same probe
// overlapped.
TEST(CollectorManager, ParallelReadsOverlapSerialReadsDoNot) {
  Fixture f;
  auto p1 = f.add("p1", std::make_shared<ProbeCollector>("P1", true, false, std::chrono::milliseconds(30)));
  auto p2 = f.add("p2", std::make_shared<ProbeCollector>("P2", true, false, std::chrono::milliseconds(30)));
  auto s1 = f.add("s1", std::make_shared<ProbeCollector>("S1", false, false, std::chrono::milliseconds(5)));
  auto s2 = f.add("s2", std::make_shared<ProbeCollector>("S2", false, false, std::chrono::milliseconds(5)));
  auto [m, err] = f.make(R"({"p1":{}, "p2":{}, "s1":{}, "s2":{}})");
  ASSERT_FALSE(err);
  m->AddOutput(f.out);
  m->Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return s2->reads_ >= 2; }, 5s));
  m->Close();
  EXPECT_EQ(p1->maxActive_.load(), 1);
  EXPECT_EQ(s1->maxActive_.load(), 1);
  for (auto& c : {p1, p2, s1, s2}) {
    EXPECT_EQ(c->closed_.load(), 1);
    EXPECT_EQ(c->closedWhileReading_.load(), 0);
  }
}

// Close while slow parallel reads run: no further read starts, running reads
// finish, every collector is closed before Close returns.
TEST(CollectorManager, CloseDuringSlowCycle) {
  for (int round = 0; round < 5; ++round) {
    Fixture f;
    auto slow = f.add("slow", std::make_shared<ProbeCollector>("Slow", true, false, std::chrono::milliseconds(50)));
    auto ser = f.add("ser", std::make_shared<ProbeCollector>("Ser", false));
    auto [m, err] = f.make(R"({"slow":{}, "ser":{}})");
    ASSERT_FALSE(err);
    m->AddOutput(f.out);
    m->Start();
    ASSERT_TRUE(testsupport::WaitFor([&] { return slow->active_ > 0; }, 5s, 1ms));
    m->Close();
    int readsAtClose = slow->reads_.load();
    EXPECT_EQ(slow->active_.load(), 0);
    EXPECT_EQ(slow->closed_.load(), 1);
    EXPECT_EQ(ser->closed_.load(), 1);
    EXPECT_EQ(slow->closedWhileReading_.load(), 0);
    // 60 ms outlasts a 50 ms read and spans about three ticks, so a read started right after Close
    // would have finished and raised reads_ by now.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(slow->reads_.load(), readsAtClose);
  }
}

TEST(CollectorManager, CloseWhileWaitingForATick) {
  Fixture f;
  auto c = f.add("c", std::make_shared<ProbeCollector>("C", true));
  // The fixture's destructor closes this ticker again, so its Close has to bear a second call.
  f.ticker->Close();  // no tick will ever come
  auto [m, err] = f.make(R"({"c":{}})");
  ASSERT_FALSE(err);
  m->AddOutput(f.out);
  m->Start();
  m->Close();
  EXPECT_EQ(c->reads_.load(), 0);
  EXPECT_EQ(c->closed_.load(), 1);
  EXPECT_EQ(f.wg.Count(), 0);
}
