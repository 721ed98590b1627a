#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <fmt/format.h>

#include "pkg/prometheus/seriesStore.h"

// Scrapes while the sink manager's thread adds, updates and expires series:
// every page is whole (each sample line under its family's TYPE line, ending
// in a line feed) and the counts add up at the end.
TEST(SeriesStoreConcurrency, ScrapesWhileSeriesComeAndGo) {
  using namespace std::chrono_literals;
  prometheus::SeriesStore::Options o;
  o.maxSeries = 500;
  o.expireAfter = 3s;
  o.sweepEvery = 1s;
  prometheus::SeriesStore store(o);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto t = prometheus::SeriesStore::Clock::now();
    for (int round = 0; round < 300; ++round) {
      std::vector<orvmetric::ConstOrvMetricPtr> batch;
      // A window of hosts that moves: old ones stop, new ones appear.
      for (int h = round; h < round + 40; ++h) {
        // Built apart: GCC 12's sanitizer builds see a braced field list
        // here as maybe uninitialised.
        orvmetric::FieldMap fields;
        fields.set("value", orvmetric::Value(static_cast<double>(round)));
        auto [m, err] = orvmetric::New("load", {{"host", fmt::format("n{}", h)}}, {}, fields, orvcore::Time{});
        batch.push_back(m);
      }
      store.Update(batch.data(), batch.size(), t);
      t += 1s;
    }
    done = true;
  });
  int pages = 0;
  while (!done || pages < 5) {
    std::string p;
    store.Expose(p);
    ++pages;
    if (p.empty()) continue;
    ASSERT_TRUE(p.starts_with("# TYPE load gauge\n")) << p.substr(0, 80);
    ASSERT_EQ(p.back(), '\n');
    ASSERT_EQ(p.find("# TYPE", 1), std::string::npos);
  }
  writer.join();
  const auto st = store.GetStats();
  // 40 hosts a round, each kept for about three rounds after its last.
  EXPECT_GE(st.series, 40u);
  EXPECT_LE(st.series, 80u);
  EXPECT_EQ(st.series + st.expired, 300u + 39u);
  EXPECT_EQ(st.droppedSamples, 0u);
}

// A scraper that comes and goes: the store arms, empties itself and arms
// again while pages are built; every page stays whole.
TEST(SeriesStoreConcurrency, ScrapesThatComeAndGoWhileRecordsFlow) {
  using namespace std::chrono_literals;
  prometheus::SeriesStore::Options o;
  o.idleAfter = 200us;
  prometheus::SeriesStore store(o);
  std::vector<orvmetric::ConstOrvMetricPtr> batch;
  orvmetric::FieldMap fields;  // built apart, as above
  fields.set("value", orvmetric::Value(1.0));
  for (int h = 0; h < 50; ++h)
    batch.push_back(orvmetric::New("load", {{"host", fmt::format("n{}", h)}}, {}, fields, orvcore::Time{}).value);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 3000; ++round) store.Update(batch.data(), batch.size());
    done = true;
  });
  int full = 0;
  while (!done) {
    std::string p;
    store.Expose(p);
    if (!p.empty()) {
      ASSERT_TRUE(p.starts_with("# TYPE load gauge\n")) << p.substr(0, 80);
      ASSERT_EQ(p.back(), '\n');
      ++full;
    }
    // Long enough now and then for the store to go idle.
    if (full % 8 == 7) std::this_thread::sleep_for(1ms);
  }
  writer.join();
  EXPECT_LE(store.GetStats().series, 50u);
  EXPECT_EQ(store.GetStats().expired, 0u);
}
