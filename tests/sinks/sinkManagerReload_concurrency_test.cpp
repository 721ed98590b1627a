#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <fmt/format.h>

#include "pkg/orvCore/dropCount.h"
#include "sinks/fakeSink.h"
#include "sinks/sinkManager.h"
#include "support/harness.h"
#include "support/testProcess.h"

using namespace std::chrono_literals;

namespace {

orvmetric::OrvMetricPtr record(int i) {
  return orvmetric::New(fmt::format("r{}", i), {}, {}, {{"value", 1.0}}, orvcore::FromUnix(1)).value;
}

// Fake sinks whose journal name carries the entry's "label", so a replaced
// sink tells itself from its successor; each one made is journalled.
std::map<std::string, sinks::SinkConstructor> labelledRegistry(sinktest::Journal* j) {
  return {{"fake", [j](const std::string& name, const orvconfig::json& entry, const orvcore::InitContext&)
                       -> orvcore::Result<std::unique_ptr<sinks::Sink>> {
             sinks::defaultSinkConfig common;
             std::string label;
             auto err = sinks::ReadSinkConfig("FakeSink(" + name + ")", entry, common,
                                              [&](orvconfig::Binder& b) { b.String("label", label); });
             if (err) return {nullptr, err};
             j->add(name + "#" + label + " made");
             return {std::make_unique<sinktest::FakeSink>(name + "#" + label, j, false), orvcore::Error()};
           }}};
}

struct Fixture {
  harness::LogCapture log;
  testsupport::TempDir dir;
  sinktest::Journal journal;
  std::map<std::string, sinks::SinkConstructor> registry = labelledRegistry(&journal);
  orvchan::WaitGroup wg;
  orvmetric::MetricChan in = orvmetric::MakeMetricChan(200);
  std::unique_ptr<sinks::SinkManager> m;

  void start(const std::string& json) {
    auto [sm, err] = sinks::NewSinkManager(&wg, orvconfig::json::parse(json), registry);
    ASSERT_FALSE(err) << err.message();
    m = std::move(sm);
    m->AddInput(in);
    m->Start();
  }
  orvcore::ReloadOutcome reload(const std::string& json) {
    return m->Reload(orvconfig::json::parse(json));
  }
};

size_t index(const std::vector<std::string>& ev, const std::string& e) {
  for (size_t i = 0; i < ev.size(); ++i)
    if (ev[i] == e) return i;
  return ev.size();
}

}  // namespace

// Records keep coming while the sinks file changes: the unchanged sink is
// the same object throughout and gets every record once; the changed one's
// records go to the old sink up to the swap and to its successor after it,
// each record to exactly one of them, and the old one is closed before the
// new one is made; a removed sink is closed, an added one gets the rest.
TEST(SinkManagerReload, ARecordSentAcrossTheSwapReachesExactlyOneSinkSet) {
  Fixture f;
  f.start(R"({"a": {"type": "fake"}, "b": {"type": "fake", "label": "1"}, "d": {"type": "fake"}})");
  // Records go on until well after the reload returned.
  std::atomic<int> sent{0}, until{1 << 30};
  std::thread producer([&] {
    for (int i = 0; i < until.load(); ++i) {
      f.in->Send(record(i));
      sent = i + 1;
    }
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return f.journal.count("a# write r100") == 1; }, 10s));
  auto o = f.reload(R"({"a": {"type": "fake"}, "b": {"type": "fake", "label": "2"}, "c": {"type": "fake"}})");
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.kept, std::vector<std::string>{"a"});
  EXPECT_EQ(o.replaced, std::vector<std::string>{"b"});
  EXPECT_EQ(o.added, std::vector<std::string>{"c"});
  EXPECT_EQ(o.removed, std::vector<std::string>{"d"});
  until = sent.load() + 2000;
  producer.join();
  const int kRecords = until.load();
  const std::string last = "a# write r" + std::to_string(kRecords - 1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return f.journal.count(last) == 1; }, 10s));
  f.m->Close();

  const auto ev = f.journal.snapshot();
  std::map<std::string, int> count;
  for (const auto& e : ev) ++count[e];
  int toOld = 0, toNew = 0, toAdded = 0;
  for (int i = 0; i < kRecords; ++i) {
    const std::string r = " write r" + std::to_string(i);
    ASSERT_EQ(count["a#" + r], 1) << i;
    const int old = count["b#1" + r], now = count["b#2" + r];
    ASSERT_EQ(old + now, 1) << i;
    toOld += old;
    toNew += now;
    toAdded += count["c#" + r];
    // Everything the removed sink got, the replaced one's old sink got too.
    if (count["d#" + r]) {
      ASSERT_EQ(old, 1) << i;
    }
  }
  EXPECT_GT(toOld, 0);
  EXPECT_GT(toNew, 0);
  EXPECT_EQ(toAdded, toNew);
  EXPECT_EQ(count["a# made"], 1);
  EXPECT_EQ(count["a# close"], 1);
  EXPECT_EQ(count["b#1 close"], 1);
  EXPECT_EQ(count["d# close"], 1);
  EXPECT_LT(index(ev, "b#1 close"), index(ev, "b#2 made"));
  EXPECT_EQ(count["b#1 write after close"] + count["d# write after close"], 0);
  // The kept sink was closed only by the manager's Close, at the end.
  EXPECT_GT(index(ev, "a# close"), index(ev, last));
  EXPECT_EQ(f.m->Members().running, (std::vector<std::string>{"a", "b", "c"}));
}

// A reload that finds a sink it cannot make leaves that entry out and
// keeps the rest; an unchanged file changes nothing; an unreadable one is
// refused whole; with no sink left the records are counted as dropped.
TEST(SinkManagerReload, LeftOutUnchangedAndUnreadable) {
  Fixture f;
  f.start(R"({"a": {"type": "fake"}})");
  auto same = f.reload(R"({ "a" : { "type" : "fake" } })");
  ASSERT_FALSE(same.err);
  EXPECT_FALSE(same.Changed());
  EXPECT_EQ(same.kept, std::vector<std::string>{"a"});
  auto bad = f.reload(R"({"a": {"type": "fake"}, "x": {"type": "fake", "label": 5}})");
  ASSERT_FALSE(bad.err);
  EXPECT_EQ(bad.leftOut, std::vector<std::string>{"x"});
  EXPECT_EQ(f.m->Members().leftOut, std::vector<std::string>{"x"});
  auto broken = f.reload("[1]");
  EXPECT_TRUE(broken.err);
  f.in->Send(record(1));
  ASSERT_TRUE(testsupport::WaitFor([&] { return f.journal.count("a# write r1") == 1; }, 10s));
  // No sink left: what comes is counted as dropped, not lost in silence.
  orvcore::ResetDroppedCounts();
  auto none = f.reload(R"({"x": {"type": "fake", "label": 5}})");
  ASSERT_FALSE(none.err);
  EXPECT_EQ(none.removed, std::vector<std::string>{"a"});
  for (int i = 0; i < 3; ++i) f.in->Send(record(10 + i));
  EXPECT_TRUE(testsupport::WaitFor([] { return orvcore::DroppedTotal() == 3; }, 10s));
  f.m->Close();
  EXPECT_EQ(f.journal.count("a# made"), 1);
  bool said = false;
  for (const auto& e : f.log.Errors()) said |= e.find("Found no usable sinks: records are dropped") != std::string::npos;
  EXPECT_TRUE(said);
}

// A stop while a reload waits for the worker (held in a Write): both
// return, the reload applied or refused, and every sink is closed once.
TEST(SinkManagerReload, CloseDuringAReloadReturns) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    f.start(R"({"a": {"type": "fake"}, "b": {"type": "fake", "label": "1"}})");
    f.journal.hold = true;
    f.in->Send(record(0));
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          std::lock_guard<std::mutex> lk(f.journal.mu);
          return f.journal.waiting == 1;
        },
        10s));
    const auto next = orvconfig::json::parse(R"({"a": {"type": "fake"}, "b": {"type": "fake", "label": "2"}})");
    orvcore::ReloadOutcome o;
    std::thread reloader([&] { o = f.m->Reload(next); });
    std::thread closer([&] { f.m->Close(); });
    if (round % 2) std::this_thread::sleep_for(1ms);
    f.journal.release();
    reloader.join();
    closer.join();
    EXPECT_EQ(f.wg.Count(), 0);
    const bool applied = !o.err;
    EXPECT_EQ(f.journal.count("a# close"), 1u);
    EXPECT_EQ(f.journal.count("b#1 close"), 1u);
    EXPECT_EQ(f.journal.count("b#2 close"), applied ? 1u : 0u);
    // After the stop, a reload is refused at once.
    EXPECT_TRUE(f.m->Reload(next).err);
  }
}
