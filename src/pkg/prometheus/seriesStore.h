#pragma once
// The latest value of every series the router forwarded, for the status
// server's /metrics ("status_expose_series"): the sink manager hands each
// batch it forwards to Update, and a scrape asks Expose for the text
// exposition (a "# TYPE <name> gauge" line per metric, then its samples,
// without time stamps: Prometheus stamps them at the scrape, as for a node
// exporter, and marks them stale once they are gone).
//
// Names and labels come from the one mapping of records to series
// (seriesMapping.h). A record is mapped only the first time its shape
// (name, tags, unit and field keys) is seen; later records of that shape
// find it by a hash of those texts and store their values, so the sink
// manager pays a hash, a comparison and a relaxed store per field, no
// allocation and no lock that a scrape holds.
//
// Bounds, all counted (Stats):
// - At most Options::maxSeries series (and as many shapes). A record whose
//   shape is new while the store is full is not exposed; its samples are
//   counted as dropped, every time one arrives.
// - A shape that has not arrived for expireAfter is dropped, and with it
//   the series no other shape feeds (swept once per sweepEvery, on the
//   updating thread).
// - Two records of different names, fields, tags or units that map to one
//   series (cpu-load and cpu_load): the first keeps it, the second is not
//   exposed, counted once as a clash. Names with the prefix "orvmetricd_"
//   are the daemon's own figures on the same page: counted as clashes too.
// - A record with a label value that is not UTF-8 would make a scraper
//   refuse the whole page: its series are not exposed, counted as refused.
//
// Idle: with Options::idleAfter set, nothing is kept until the first
// Expose and again after idleAfter without one, so that a node nobody
// scrapes pays nothing for the page but one atomic load per batch.
//
// Threading: Update (and Sweep) from one thread at a time, the sink
// manager's; Expose and GetStats from any thread, at the same time as
// Update. The structure changes only under the store's lock, which Update
// takes only to add or remove series; values are relaxed atomics.
//
// Use:
//   auto store = std::make_shared<prometheus::SeriesStore>(opts);
//   store->Update(records, n);        // the sink manager, per batch
//   std::string body; store->Expose(body);   // the status thread

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvCore/timeutil.h"
#include "pkg/orvMetric/orvMetric.h"
#include "pkg/prometheus/seriesMapping.h"

namespace prometheus {

class SeriesStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kDefaultMaxSeries = 100000;
  static constexpr int kDefaultExpireIntervals = 5;

  struct Options {
    size_t maxSeries = kDefaultMaxSeries;
    orvcore::Duration expireAfter{std::chrono::seconds(50)};
    orvcore::Duration sweepEvery{std::chrono::seconds(10)};
    // Values are kept only while someone scrapes: after this long without
    // an Expose the store empties itself and Update costs one atomic load
    // per batch, until the next Expose arms it again (whose page then
    // shows the series from the next records on). 0: always kept.
    orvcore::Duration idleAfter{0};
  };
  struct Stats {
    uint64_t series = 0;          // exposed now
    uint64_t shapes = 0;
    uint64_t droppedSamples = 0;  // samples of new shapes while full
    uint64_t clashes = 0;         // series not exposed: another record has the name
    uint64_t expired = 0;         // series dropped because their records stopped
    uint64_t refused = 0;         // series not exposed: a label value is not UTF-8
    uint64_t maxSeries = 0;
  };

  explicit SeriesStore(Options o);
  ~SeriesStore();
  SeriesStore(const SeriesStore&) = delete;
  SeriesStore& operator=(const SeriesStore&) = delete;

  // Takes the values of n forwarded records (only reads them); sweeps
  // when a sweep is due. now is for tests.
  void Update(const orvmetric::ConstOrvMetricPtr* records, size_t n) { Update(records, n, Clock::now()); }
  void Update(const orvmetric::ConstOrvMetricPtr* records, size_t n, Clock::time_point now);
  // Drops what has expired at now.
  void Sweep(Clock::time_point now);

  // Appends the exposition of every series, grouped by metric name in
  // byte order.
  void Expose(std::string& out) const;
  // Appends the store's own figures (Stats) as orvmetricd_series_* families.
  void ExposeStats(std::string& out) const;
  Stats GetStats() const;

 private:
  struct Family;
  struct Entry;
  struct Shape;

  struct Slot {
    uint64_t hash = 0;
    Shape* shape = nullptr;
  };

  Shape* find(const orvmetric::OrvMetric& m, std::string_view unit, uint64_t hash) const;
  Shape* add(const orvmetric::OrvMetric& m, uint64_t hash, Clock::time_point now);
  void insertSlot(uint64_t hash, Shape* s);
  void rebuildTable(size_t capacity);
  void removeShape(Shape* s, bool expired) ORV_REQUIRES(mu_);
  void clear();

  const Options opts_;
  SeriesMapper mapper_;  // updating thread only

  // Updating thread only: every shape, and an open-addressing table of
  // them by hash (a power of two in size, at most half full), so that a
  // lookup touches one slot's line and the shape.
  std::vector<std::unique_ptr<Shape>> shapes_;
  std::vector<Slot> table_;
  Clock::time_point nextSweep_{};

  mutable orvcore::Mutex mu_;
  // By metric name; the families' members are the series.
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_ ORV_GUARDED_BY(mu_);
  // By exposition key (name and labels as written).
  std::unordered_map<std::string_view, Entry*> entries_ ORV_GUARDED_BY(mu_);

  // When Expose last ran (steady clock, ns since its epoch); 0: never.
  mutable std::atomic<int64_t> lastExposeNs_{0};
  bool armed_ = false;  // updating thread only: values are being kept
  std::atomic<uint64_t> series_{0}, shapesSeen_{0}, droppedSamples_{0}, clashes_{0}, expired_{0}, refused_{0};
};

}  // namespace prometheus
