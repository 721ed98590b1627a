// The parallel file system collectors read together through the collector manager
// while their commands hang: each reading ends at its time limit, a fast
// collector beside them is read on every tick, and Close returns.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "collectors/beegfsMetaMetric.h"
#include "collectors/beegfsStorageMetric.h"
#include "collectors/collectorManager.h"
#include "collectors/gpfsMetric.h"
#include "collectors/lustreMetric.h"
#include "collectors/pfsTestUtil.h"

using namespace std::chrono_literals;

namespace {

class CountingCollector : public collectors::metricCollector {
 public:
  orvcore::Error Init(const std::string&) override {
    name = "CountingCollector";
    init = true;
    return {};
  }
  void Read(orvcore::Duration, const collectors::MetricChan& out) override {
    Send(out, "counted", {{"type", "node"}}, orvmetric::MetaMap{}, {{"value", orvmetric::Value(1.0)}}, orvcore::Now());
    ++reads;
  }
  std::atomic<int> reads{0};
};

TEST(HungCommandConcurrency, HangingCommandsLeaveTheOtherCollectorsOnTime) {
  pfstest::FakeTool lctl("lustrestat/bin");
  testsupport::PathGuard gpfsPath(harness::Fixture("gpfs/bin"));
  testsupport::PathGuard beegfsPath(harness::Fixture("beegfs/bin"));
  harness::FixtureRoot root(harness::Fixture("beegfs"));  // its /proc/mounts
  harness::LogCapture log;
  auto lustre = std::make_shared<collectors::LustreCollector>();
  auto gpfs = std::make_shared<collectors::GpfsCollector>();
  auto meta = std::make_shared<collectors::BeegfsMetaCollector>();
  auto storage = std::make_shared<collectors::BeegfsStorageCollector>();
  lustre->SetUserLookup(pfstest::Root);
  gpfs->SetUserLookup(pfstest::Root);
  meta->SetUserLookup(pfstest::Root);
  storage->SetUserLookup(pfstest::Root);
  auto counting = std::make_shared<CountingCollector>();
  collectors::CollectorRegistry reg{{"lustrestat", lustre}, {"gpfs", gpfs},         {"beegfs_meta", meta},
                                    {"beegfs_storage", storage}, {"counting", counting}};

  harness::TempDir dir;
  testsupport::WriteFile(dir.file("collectors.json"), R"({"counting": {},
      "lustrestat": {"send_abs_values": true, "command_timeout": "1s"}, "gpfs": {"command_timeout": "1s"},
      "beegfs_meta": {"command_timeout": "1s"}, "beegfs_storage": {"command_timeout": "1s"}})");
  auto ticker = multichanticker::NewTicker(250ms);
  orvchan::WaitGroup wg;
  auto out = orvmetric::MakeMetricChan(200);
  std::thread drain([&] {
    orvmetric::OrvMetricPtr m;
    while (out->Recv(m)) {
    }
  });
  auto [m, err] = collectors::NewCollectorManagerFrom(reg, ticker, orvcore::Duration(0), &wg, dir.file("collectors.json"));
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(lustre->Initialized());
  ASSERT_TRUE(gpfs->Initialized());
  ASSERT_TRUE(meta->Initialized());
  ASSERT_TRUE(storage->Initialized());
  lctl.Mode("hang");  // the same state directory serves both fakes
  m->AddOutput(out);
  m->Start();
  EXPECT_TRUE(testsupport::WaitFor([&] { return counting->reads >= 3; }, 10s));
  m->Close();
  EXPECT_EQ(wg.Count(), 0);
  // lctl for the first device, mmpmon and beegfs-ctl for the first mount of
  // each twin are killed (a BeeGFS time out ends its reading); the second
  // Lustre device finds its reading's limit spent. Each is reported once.
  EXPECT_EQ(log.CountError("did not end within 1s: killed"), 4u);
  EXPECT_EQ(log.CountError("not run: the time limit of 1s for one reading has passed"), 1u);
  ticker->Close();
  out->Close();
  drain.join();
}

}  // namespace
