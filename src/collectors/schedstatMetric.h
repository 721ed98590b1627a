#pragma once
// "schedstat": average number of tasks running or waiting on each hardware
// thread over the last interval, from the run and wait times of
// /proc/schedstat.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collectors/collectorToolkit.h"
#include "collectors/metricCollector.h"

namespace collectors {

class SchedstatCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

  // Replaces the clock of the readings; for tests, before Init.
  void SetClock(support::Clock clock) { clock_ = std::move(clock); }

 private:
  struct Line {
    orvmetric::TagMap tags;
    int64_t running = 0;
    int64_t waiting = 0;
    // When running and waiting were taken. Normally the time of the previous
    // reading; older when the line was missing or cut short in between, so
    // the growth is divided by the time it really took.
    std::chrono::steady_clock::time_point taken{};
  };

  support::LineTable<Line> lines_;  // "cputags" and "olddata" by first word, in file order
  support::Clock clock_ = support::SystemNow;
  std::string buf_;
  orvmetric::FieldMap fields_;
};

}  // namespace collectors
