#include "collectors/collectorManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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
  ProbeCollector(std::string n, bool par, bool failInit = false, orvcore::Duration readTime = orvcore::Duration(0))
      : typeName_(std::move(n)), par_(par), failInit_(failInit), readTime_(readTime) {}

  orvcore::Error Init(const std::string& raw) override {
    std::lock_guard<std::mutex> lk(m_);
    raw_ = raw;
    if (failInit_) return orvcore::Error("no such device");
    name = typeName_;
    parallel = par_;
    init = true;
    return {};
  }
  void Read(orvcore::Duration, const collectors::MetricChan& out) override {
    int now = ++active_;
    int seen = maxActive_.load();
    while (now > seen && !maxActive_.compare_exchange_weak(seen, now)) {
    }
    if (readTime_.count() > 0) std::this_thread::sleep_for(readTime_);
    Send(out, "probe", {{"type", "node"}}, {{"source", typeName_}}, {{"value", orvmetric::Value(1.0)}}, orvcore::Now());
    --active_;
    reads_++;
  }
  void Close() override {
    closed_++;
    closedWhileReading_ += active_.load() > 0;
    init = false;
  }

  std::string typeName_;
  bool par_, failInit_;
  orvcore::Duration readTime_;
  std::mutex m_;
  std::string raw_;
  std::atomic<int> reads_{0}, closed_{0}, active_{0}, maxActive_{0}, closedWhileReading_{0};
};

struct Fixture {
  testsupport::TempDir dir;
  collectors::CollectorRegistry reg;
  std::shared_ptr<multichanticker::MultiChanTicker> ticker = multichanticker::NewTicker(std::chrono::milliseconds(20));
  orvchan::WaitGroup wg;
  orvmetric::MetricChan out = orvmetric::MakeMetricChan(200);
  std::atomic<bool> draining{true};
  std::thread drain;

  Fixture() {
    drain = std::thread([this] {
      orvmetric::OrvMetricPtr m;
      while (out->Recv(m)) {
      }
    });
  }
  ~Fixture() {
    ticker->Close();
    out->Close();
    drain.join();
  }
  std::shared_ptr<ProbeCollector> add(const std::string& key, std::shared_ptr<ProbeCollector> c) {
    reg[key] = c;
    return c;
  }
  std::pair<std::unique_ptr<collectors::CollectorManager>, orvcore::Error> make(const std::string& json) {
    testsupport::WriteFile(dir.file("collectors.json"), json);
    return collectors::NewCollectorManagerFrom(reg, ticker, orvcore::Duration(0), &wg, dir.file("collectors.json"));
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
  auto [m1, e1] = collectors::NewCollectorManagerFrom(f.reg, f.ticker, orvcore::Duration(0), &f.wg, f.dir.file("missing"));
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.message(), "open " + f.dir.file("missing") + ": no such file or directory");
  auto [m2, e2] = f.make("{not json");
  EXPECT_TRUE(e2);
  EXPECT_EQ(m2, nullptr);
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

namespace {

// A collector whose read blocks until the test releases it, like a statfs on
// a hung mount.
class BlockingCollector : public ProbeCollector {
 public:
  BlockingCollector() : ProbeCollector("Blocking", true) {}
  void Read(orvcore::Duration d, const collectors::MetricChan& out) override {
    std::unique_lock<std::mutex> lk(gate_);
    ++entered_;
    cv_.wait(lk, [&] { return open_; });
    lk.unlock();
    ProbeCollector::Read(d, out);
  }
  void release() {
    std::lock_guard<std::mutex> lk(gate_);
    open_ = true;
    cv_.notify_all();
  }
  std::mutex gate_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<int> entered_{0};
};

int countEntries(const orvlogger::Capture& cap, const std::string& text) {
  int n = 0;
  for (const auto& e : cap.error) n += e.find(text) != std::string::npos;
  return n;
}

}  // namespace

// A read that does not return holds up neither the other collectors nor the
// serial ones; it is skipped until it returns, with one entry each way.
TEST(CollectorManager, StuckReadIsSkippedOthersReadOnTime) {
  Fixture f;
  auto stuck = std::make_shared<BlockingCollector>();
  f.reg["stuck"] = stuck;
  auto other = f.add("other", std::make_shared<ProbeCollector>("Other", true));
  auto ser = f.add("ser", std::make_shared<ProbeCollector>("Ser", false));
  orvlogger::Capture cap;
  orvlogger::SetCapture(&cap);
  auto [m, err] = f.make(R"({"stuck":{}, "other":{}, "ser":{}})");
  ASSERT_FALSE(err);
  m->AddOutput(f.out);
  m->Start();
  EXPECT_TRUE(testsupport::WaitFor([&] { return other->reads_ >= 5 && ser->reads_ >= 5; }, 5s));
  EXPECT_EQ(stuck->entered_.load(), 1);  // never asked again while stuck
  stuck->release();
  EXPECT_TRUE(testsupport::WaitFor([&] { return stuck->reads_ >= 3; }, 5s));
  m->Close();
  orvlogger::SetCapture(nullptr);
  EXPECT_EQ(countEntries(cap, "Blocking read still running at the next tick, skipped until it returns"), 1);
  EXPECT_EQ(countEntries(cap, "Blocking read returned, collected again"), 1);
  EXPECT_EQ(stuck->closed_.load(), 1);
}

// Close while a read never returns: Close ends within its bound, leaves that
// read behind and closes every other collector.
TEST(CollectorManager, CloseWithReadThatNeverReturns) {
  Fixture f;
  auto stuck = std::make_shared<BlockingCollector>();
  f.reg["stuck"] = stuck;
  auto other = f.add("other", std::make_shared<ProbeCollector>("Other", true));
  orvlogger::Capture cap;
  orvlogger::SetCapture(&cap);
  auto [m, err] = f.make(R"({"stuck":{}, "other":{}})");
  ASSERT_FALSE(err);
  m->AddOutput(f.out);
  m->Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return stuck->entered_ > 0 && other->reads_ > 0; }, 5s));
  m->Close();
  orvlogger::SetCapture(nullptr);
  EXPECT_EQ(f.wg.Count(), 0);
  EXPECT_EQ(other->closed_.load(), 1);
  EXPECT_EQ(stuck->closed_.load(), 0);  // still in use by its read
  EXPECT_EQ(countEntries(cap, "Blocking read still running at shutdown, left behind"), 1);
  // The left-behind read finishes into a queue nobody reads any more.
  stuck->release();
  EXPECT_TRUE(testsupport::WaitFor([&] { return stuck->reads_ > 0; }, 5s));
}

// A read thread that cannot be started costs that one read, not the process.
TEST(CollectorManager, ReadThreadStartFailureSkipsTheRead) {
  Fixture f;
  auto c = f.add("c", std::make_shared<ProbeCollector>("C", true));
  orvlogger::Capture cap;
  orvlogger::SetCapture(&cap);
  auto [m, err] = f.make(R"({"c":{}})");
  ASSERT_FALSE(err);
  collectors::FailReadThreadStartsForTest(1);
  m->AddOutput(f.out);
  m->Start();
  EXPECT_TRUE(testsupport::WaitFor([&] { return c->reads_ >= 2; }, 5s));
  m->Close();
  orvlogger::SetCapture(nullptr);
  EXPECT_EQ(countEntries(cap, "C read skipped: cannot start read thread:"), 1);
}

// A reload between two cycles: the unchanged collector is neither closed
// nor initialised again and keeps being read; the changed one is closed and
// initialised with its new entry; the removed one is closed and no longer
// read; the added one is read from then on. Another parallel collector
// joining means new read threads, indexed anew.
TEST(CollectorManager, ReloadReplacesOnlyWhatChanged) {
  Fixture f;
  auto keep = f.add("keep", std::make_shared<ProbeCollector>("Keep", true));
  auto change = f.add("change", std::make_shared<ProbeCollector>("Change", true));
  auto gone = f.add("gone", std::make_shared<ProbeCollector>("Gone", false));
  auto added = f.add("added", std::make_shared<ProbeCollector>("Added", true));
  auto [m, err] = f.make(R"({"keep": {"k": 1}, "change": {"x": 1}, "gone": {}})");
  ASSERT_FALSE(err);
  m->AddOutput(f.out);
  m->Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return keep->reads_ >= 2 && change->reads_ >= 2 && gone->reads_ >= 2; }, 5s));
  testsupport::WriteFile(f.dir.file("collectors.json"), R"({"change": {"x": 2}, "keep": {"k": 1}, "added": {}})");
  auto o = m->Reload(f.dir.file("collectors.json"));
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.kept, std::vector<std::string>{"keep"});
  EXPECT_EQ(o.replaced, std::vector<std::string>{"change"});
  EXPECT_EQ(o.removed, std::vector<std::string>{"gone"});
  EXPECT_EQ(o.added, std::vector<std::string>{"added"});
  EXPECT_EQ(keep->closed_.load(), 0);
  EXPECT_EQ(keep->raw_, R"({"k":1})");
  EXPECT_EQ(change->closed_.load(), 1);
  EXPECT_EQ(change->raw_, R"({"x":2})");
  EXPECT_EQ(gone->closed_.load(), 1);
  EXPECT_EQ(gone->closedWhileReading_.load() + change->closedWhileReading_.load(), 0);
  const int goneReads = gone->reads_, keepReads = keep->reads_, changeReads = change->reads_;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return added->reads_ >= 2 && keep->reads_ >= keepReads + 2 && change->reads_ >= changeReads + 2; }, 5s));
  EXPECT_EQ(gone->reads_.load(), goneReads);
  EXPECT_EQ(m->Members().running, (std::vector<std::string>{"added", "change", "keep"}));
  // The same file again changes nothing.
  auto same = m->Reload(f.dir.file("collectors.json"));
  ASSERT_FALSE(same.err);
  EXPECT_FALSE(same.Changed());
  m->Close();
  EXPECT_EQ(keep->closed_.load(), 1);
  EXPECT_EQ(f.wg.Count(), 0);
  EXPECT_TRUE(m->Reload(f.dir.file("collectors.json")).err);
}

// A reload while a read outlives its tick is refused whole; a stop while a
// reload waits for the worker (in a slow cycle) ends both.
TEST(CollectorManager, ReloadRefusedWhileAReadIsStuckAndEndedByClose) {
  Fixture f;
  auto slow = f.add("slow", std::make_shared<ProbeCollector>("Slow", true, false, orvcore::Duration(150ms)));
  auto fast = f.add("fast", std::make_shared<ProbeCollector>("Fast", true));
  harness::LogCapture cap;
  auto [m, err] = f.make(R"({"slow": {}, "fast": {}})");
  ASSERT_FALSE(err);
  m->AddOutput(f.out);
  m->Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return fast->reads_ >= 3; }, 5s));
  testsupport::WriteFile(f.dir.file("collectors.json"), R"({"slow": {}, "fast": {"n": 1}})");
  // Ticks come every 20 ms, so the slow read is stuck at nearly every one.
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    auto o = m->Reload(f.dir.file("collectors.json"));
    refused = o.err && o.err.message() == "the read of Slow is still running";
    if (!o.err) testsupport::WriteFile(f.dir.file("collectors.json"), R"({"slow": {}, "fast": {"n": )" +
                                                                           std::to_string(i + 2) + "}}");
  }
  EXPECT_TRUE(refused);
  orvcore::ReloadOutcome o;
  std::thread reloader([&] { o = m->Reload(f.dir.file("collectors.json")); });
  m->Close();
  reloader.join();
  EXPECT_EQ(f.wg.Count(), 0);
  // Closed at the end, whether the last reload ran or not.
  EXPECT_FALSE(fast->Initialized());
}
