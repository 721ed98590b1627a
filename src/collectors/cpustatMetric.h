#pragma once
// "cpustat": time shares (user, system, idle, ...) of every hardware thread
// and of the node, in percent, from the counters of /proc/stat.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collectors/collectorToolkit.h"
#include "collectors/metricCollector.h"
#include "pkg/hostfs/hostfs.h"

namespace collectors {

class CpustatCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;
  void Close() override {
    file_.Close();
    metricCollector::Close();
  }

  // Replaces the clock of the readings; for tests, before Init.
  void SetClock(support::Clock clock) { clock_ = std::move(clock); }

 private:
  static constexpr int kColumns = 11;  // the first word and ten counters

  struct Match {
    std::string name;
    int column;
  };
  // One line of /proc/stat: the node line "cpu" or a thread line "cpuN".
  struct Line {
    orvmetric::TagMap tags;
    std::array<int64_t, kColumns> prev{};  // indexed by column
    // When each counter was taken. Normally the time of the previous reading;
    // older when the line was missing or the counter unreadable in between,
    // so the growth is divided by the time it really took.
    std::array<std::chrono::steady_clock::time_point, kColumns> taken{};
  };

  void handleLine(Line& line, const std::array<std::string_view, kColumns>& cols, size_t ncols,
                  std::chrono::steady_clock::time_point mono, orvcore::Time now, const MetricChan& out);

  std::vector<Match> matches_;
  int idleMatch_ = -1;  // index into matches of "cpu_idle", -1 when excluded
  orvmetric::TagMap nodetags_;
  support::LineTable<Line> lines_;  // "olddata" and "cputags" by first word, in file order
  double ticks_ = 100;
  support::Clock clock_ = support::SystemNow;
  std::string buf_;  // file content, reused across readings
  std::shared_ptr<const orvmetric::MetaMap> sharedMeta_;  // meta, shared by the records
  hostfs::KeptFile file_;  // the file read every cycle, kept open where that is safe
  orvmetric::FieldMap fields_;
};

}  // namespace collectors
