#include "pkg/prometheus/seriesStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvmetric::FieldMap;
using orvmetric::MetaMap;
using orvmetric::TagMap;
using Clock = prometheus::SeriesStore::Clock;
using namespace std::chrono_literals;

const orvcore::Time kT = orvcore::FromUnixNano(1700000000123456789LL);

orvmetric::OrvMetricPtr rec(std::string name, TagMap tags, FieldMap fields, MetaMap meta = {}) {
  auto [m, err] = orvmetric::New(name, std::move(tags), std::move(meta), std::move(fields), kT);
  EXPECT_FALSE(err) << err.message();
  return m;
}

std::string page(const prometheus::SeriesStore& s) {
  std::string out;
  s.Expose(out);
  return out;
}

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

prometheus::SeriesStore::Options opts(size_t max = 1000) {
  prometheus::SeriesStore::Options o;
  o.maxSeries = max;
  o.expireAfter = 50s;
  o.sweepEvery = 10s;
  return o;
}

}  // namespace

// The page holds the latest value of each series, every metric under one
// "# TYPE ... gauge" line, in the mapping's names and labels; text fields
// give nothing, bools 0 and 1, label values are escaped.
TEST(SeriesStore, ExposesTheLatestValueOfEverySeriesByMetric) {
  prometheus::SeriesStore store(opts());
  const auto t0 = Clock::now();
  std::vector<orvmetric::ConstOrvMetricPtr> batch = {
      rec("cpu_load", {{"host", "n1"}}, {{"value", 1.5}}),
      rec("mem", {{"host", "n1"}}, {{"used", int64_t{10}}, {"free", uint64_t{20}}, {"state", std::string("ok")}},
          {{"unit", "B"}}),
      rec("cpu_load", {{"host", "n2"}}, {{"value", 3}}),
      rec("up", {{"path", "a\"b\\c\nd"}}, {{"value", true}}),
  };
  store.Update(batch.data(), batch.size(), t0);
  std::vector<orvmetric::ConstOrvMetricPtr> later = {rec("cpu_load", {{"host", "n1"}}, {{"value", 2.25}})};
  store.Update(later.data(), later.size(), t0 + 1s);

  const std::string p = page(store);
  EXPECT_EQ(count(p, "# TYPE cpu_load gauge\n"), 1u) << p;
  const size_t type = p.find("# TYPE cpu_load gauge\n");
  const std::string family = p.substr(type, p.find("# TYPE", type + 1) - type);
  EXPECT_EQ(count(family, "cpu_load{host=\"n1\"} 2.25\n"), 1u) << p;
  EXPECT_EQ(count(family, "cpu_load{host=\"n2\"} 3\n"), 1u) << p;
  for (const char* line : {"# TYPE mem_used_bytes gauge\nmem_used_bytes{host=\"n1\"} 10\n",
                           "# TYPE mem_free_bytes gauge\nmem_free_bytes{host=\"n1\"} 20\n",
                           "# TYPE up gauge\nup{path=\"a\\\"b\\\\c\\nd\"} 1\n"})
    EXPECT_EQ(count(p, line), 1u) << line << "\n" << p;
  EXPECT_EQ(count(p, "state"), 0u) << p;
  EXPECT_EQ(count(p, "# TYPE"), 4u) << p;
  const auto st = store.GetStats();
  EXPECT_EQ(st.series, 5u);
  EXPECT_EQ(st.shapes, 4u);
  EXPECT_EQ(st.droppedSamples + st.clashes + st.expired + st.refused, 0u);
}

// A shape that stops arriving goes after expireAfter at the next sweep,
// with the series only it fed; a series another shape still feeds stays.
TEST(SeriesStore, SeriesThatStopArrivingExpire) {
  prometheus::SeriesStore store(opts());
  const auto t0 = Clock::now();
  auto gone = rec("disk", {{"dev", "sda"}}, {{"value", 1}});
  auto stays = rec("disk", {{"dev", "sdb"}}, {{"value", 2}});
  auto narrow = rec("net", {}, {{"value", 5}});
  auto wide = rec("net", {}, {{"value", 6}, {"errors", 0}});  // feeds "net" as well
  std::vector<orvmetric::ConstOrvMetricPtr> all = {gone, stays, narrow, wide};
  std::vector<orvmetric::ConstOrvMetricPtr> some = {stays, wide};
  store.Update(all.data(), all.size(), t0);
  EXPECT_EQ(store.GetStats().series, 4u);
  for (auto t : {t0 + 20s, t0 + 40s}) store.Update(some.data(), some.size(), t);
  EXPECT_EQ(count(page(store), "sda"), 1u);  // 40 s without sda: not yet
  store.Update(some.data(), some.size(), t0 + 55s);
  const std::string p = page(store);
  EXPECT_EQ(count(p, "sda"), 0u) << p;
  EXPECT_EQ(count(p, "disk{dev=\"sdb\"} 2\n"), 1u) << p;
  EXPECT_EQ(count(p, "net 6\n"), 1u) << p;
  EXPECT_EQ(count(p, "net_errors 0\n"), 1u) << p;
  auto st = store.GetStats();
  EXPECT_EQ(st.series, 3u);
  EXPECT_EQ(st.expired, 1u);
  EXPECT_EQ(st.shapes, 2u);
  // Everything gone: the families go too; a record coming back is new.
  store.Sweep(t0 + 200s);
  EXPECT_EQ(page(store), "");
  store.Update(all.data(), 1, t0 + 201s);
  EXPECT_EQ(page(store), "# TYPE disk gauge\ndisk{dev=\"sda\"} 1\n");
}

// The bound holds the number of series; samples of series beyond it are
// counted every time they arrive, and expired series make room again.
TEST(SeriesStore, BoundDropsAndCountsTheSeriesBeyondIt) {
  prometheus::SeriesStore store(opts(3));
  const auto t0 = Clock::now();
  std::vector<orvmetric::ConstOrvMetricPtr> first, second;
  for (int i = 0; i < 5; ++i) first.push_back(rec("node" + std::to_string(i), {}, {{"value", i}}));
  // Two series, room for one: the record is exposed in part.
  second.push_back(rec("pair", {}, {{"a", 1}, {"b", 2}}));
  store.Update(first.data(), first.size(), t0);
  store.Update(first.data(), first.size(), t0 + 1s);
  auto st = store.GetStats();
  EXPECT_EQ(st.series, 3u);
  EXPECT_EQ(st.droppedSamples, 4u);  // node3 and node4, twice
  EXPECT_EQ(count(page(store), "# TYPE"), 3u);

  store.Sweep(t0 + 100s);
  EXPECT_EQ(store.GetStats().series, 0u);
  store.Update(first.data(), 2, t0 + 101s);
  store.Update(second.data(), 1, t0 + 101s);
  store.Update(second.data(), 1, t0 + 102s);
  st = store.GetStats();
  EXPECT_EQ(st.series, 3u);
  EXPECT_EQ(st.droppedSamples, 4u + 2u);  // pair_b, twice
  EXPECT_EQ(count(page(store), "pair_a 1\n"), 1u) << page(store);
}

// Records that meet in one series after the mapping (names or tags that
// differ only in characters a name cannot hold), names of the daemon's own
// figures, and label values that are not UTF-8: the first record keeps the
// series, the others are not exposed, each counted once.
TEST(SeriesStore, ClashesAndUnwritableLabelsAreCountedOnce) {
  prometheus::SeriesStore store(opts());
  const auto t0 = Clock::now();
  std::vector<orvmetric::ConstOrvMetricPtr> batch = {
      rec("cpu_load", {{"host", "n1"}}, {{"value", 1}}),
      rec("cpu-load", {{"host", "n1"}}, {{"value", 2}}),
      rec("temp", {{"dev-a", "x"}}, {{"value", 3}}),
      rec("temp", {{"dev.a", "x"}}, {{"value", 4}}),
      rec("orvmetricd_healthy", {}, {{"value", 0}}),
      rec("bad", {{"host", std::string("n\xff")}}, {{"value", 5}, {"x", 6}}),
  };
  for (int round = 0; round < 3; ++round) store.Update(batch.data(), batch.size(), t0 + round * 1s);
  const std::string p = page(store);
  EXPECT_EQ(count(p, "cpu_load{host=\"n1\"} 1\n"), 1u) << p;
  EXPECT_EQ(count(p, "temp{dev_a=\"x\"} 3\n"), 1u) << p;
  EXPECT_EQ(count(p, "orvmetricd_healthy"), 0u) << p;
  EXPECT_EQ(count(p, "bad"), 0u) << p;
  const auto st = store.GetStats();
  EXPECT_EQ(st.series, 2u);
  EXPECT_EQ(st.clashes, 3u);
  EXPECT_EQ(st.refused, 2u);
  EXPECT_EQ(st.droppedSamples, 0u);

  std::string figures;
  store.ExposeStats(figures);
  for (const char* line : {"orvmetricd_series 2\n", "orvmetricd_series_clashes_total 3\n",
                           "orvmetricd_series_refused_total 2\n", "orvmetricd_series_max 1000\n",
                           "# TYPE orvmetricd_series_expired_total counter\n"})
    EXPECT_EQ(count(figures, line), 1u) << line << figures;
}

// With idleAfter set, nothing is kept before the first scrape and after a
// pause in scraping: a scrape arms the store, the next one sees the series.
TEST(SeriesStore, KeepsNothingWhileNobodyScrapes) {
  auto o = opts();
  o.idleAfter = 60s;
  prometheus::SeriesStore store(o);
  std::vector<orvmetric::ConstOrvMetricPtr> batch = {rec("load", {}, {{"value", 1}})};
  store.Update(batch.data(), 1, Clock::now());
  EXPECT_EQ(store.GetStats().series, 0u);
  EXPECT_EQ(page(store), "");  // arms it
  store.Update(batch.data(), 1, Clock::now());
  EXPECT_EQ(page(store), "# TYPE load gauge\nload 1\n");
  // No scrape for longer than idleAfter: emptied, not counted as expired.
  store.Update(batch.data(), 1, Clock::now() + 61s);
  const auto st = store.GetStats();
  EXPECT_EQ(st.series, 0u);
  EXPECT_EQ(st.shapes, 0u);
  EXPECT_EQ(st.expired, 0u);
  EXPECT_EQ(page(store), "");
  store.Update(batch.data(), 1, Clock::now());
  EXPECT_EQ(page(store), "# TYPE load gauge\nload 1\n");
}
