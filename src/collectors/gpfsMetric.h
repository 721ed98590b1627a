#pragma once
// "gpfs": per file system I/O counters of the GPFS client, read with one
// "mmpmon -p -s" run per reading (request "once fs_io_s" on its standard
// input), optionally with bandwidths and sums.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/commandRunner.h"
#include "collectors/metricCollector.h"
#include "collectors/collectorToolkit.h"

namespace collectors {

struct GpfsCollectorConfig {
  std::string mmpmon_path = "mmpmon";
  std::vector<std::string> exclude_filesystem;
  bool send_bandwidths = false;
  bool send_total_values = false;
  orvcore::Duration command_timeout = support::kDefaultCommandTimeout;
};

struct GpfsCollectorLastState {
  int64_t bytesRead = -1;
  int64_t bytesWritten = -1;
  // When the counters were read: a reading skipped in between (mmpmon timed
  // out or failed) must not turn two intervals of growth into one interval's
  // bandwidth.
  std::chrono::steady_clock::time_point at{};
};

class GpfsCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

  // The part of Read after mmpmon has answered: turns its standard output
  // into records. Read and the benchmark use it.
  void ReadOutput(std::string_view output, const support::ReadTime& now, const MetricChan& out);

  // For tests: the clock of readings and the user lookup.
  void SetClock(support::Clock c) { clock_ = std::move(c); }
  void SetUserLookup(support::UserLookup u) { user_ = u; }

 private:
  void readLine(std::string_view line, const support::ReadTime& now, const MetricChan& out);

  orvmetric::TagMap tags_;
  GpfsCollectorConfig config_;
  std::set<std::string, std::less<>> skipFS_;
  support::ReadTime lastTimestamp_;
  std::map<std::string, GpfsCollectorLastState, std::less<>> lastState_;

  support::CommandRunner runner_;
  support::Clock clock_ = support::SystemNow;
  support::UserLookup user_ = support::CurrentUser;
  std::vector<std::string_view> words_;
  std::vector<std::pair<std::string_view, std::string_view>> pairs_;
};

}  // namespace collectors
