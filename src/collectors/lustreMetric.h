#pragma once
// "lustrestat": client statistics of every mounted Lustre file system, read
// with "lctl get_param llite.<device>.stats": absolute counters, their
// change since the previous reading and rates.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/commandRunner.h"
#include "collectors/metricCollector.h"
#include "collectors/collectorToolkit.h"

namespace collectors {

struct LustreCollectorConfig {
  std::string lctl_command;
  std::vector<std::string> exclude_metrics;
  bool use_sudo = false;
  bool send_abs_values = false;
  bool send_derived_values = false;
  bool send_diff_values = false;
  orvcore::Duration command_timeout = support::kDefaultCommandTimeout;
};

struct LustreMetricDefinition {
  std::string name;
  std::string lineprefix;
  int lineoffset = 0;
  std::string unit;
  std::string calc;  // "none", "difference" or "derivative"
};

class LustreCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

  // The part of Read after lctl has answered for one device: turns its
  // output into records and keeps the values for the next reading. Read and
  // the benchmark use it.
  void ReadDeviceOutput(const std::string& device, std::string_view output, const support::ReadTime& now,
                        const MetricChan& out);

  // For tests: the clock of readings and the user lookup.
  void SetClock(support::Clock c) { clock_ = std::move(c); }
  void SetUserLookup(support::UserLookup u) { user_ = u; }

 private:
  // The value of a definition at the previous reading, with the moment it
  // was read: a device skipped in between (its lctl timed out) must not turn
  // two intervals of growth into one interval's rate.
  struct Stat {
    int64_t value = 0;
    std::chrono::steady_clock::time_point at{};
  };

  // Runs lctl for "llite.<device>.stats" and returns its output; false when
  // the command timed out (its output is then not used).
  bool getDeviceDataCommand(const std::string& device, std::string& output);
  // The program and arguments of an lctl run for one device ("*": all).
  const std::string& lctlProgram() const;
  std::vector<std::string> lctlArgs(const std::string& device) const;
  std::vector<std::string> getDevices();
  // Lists the devices again after a device's answer lacked it (a remount
  // gives the client a new instance name): devices gone are dropped, new
  // ones read at once; a listing that finds none keeps the set.
  void rediscover(const support::ReadTime& now, const MetricChan& out);
  orvcore::Error getMetricData(std::string_view prefix, int offset, int64_t& out);
  void splitLines(std::string_view output);

  orvmetric::TagMap tags_;
  LustreCollectorConfig config_;
  std::string lctl_;
  std::string sudoCmd_;
  support::ReadTime lastTimestamp_;
  std::vector<LustreMetricDefinition> definitions_;
  std::map<std::string, std::map<std::string, Stat, std::less<>>, std::less<>> stats_;

  support::CommandRunner runner_;
  support::Clock clock_ = support::SystemNow;
  support::UserLookup user_ = support::CurrentUser;
  std::string output_;
  std::string lastFailure_;  // why the last lctl run failed (its error and standard error)
  std::vector<std::string_view> lines_;
  std::vector<std::string_view> fields_;
};

}  // namespace collectors
