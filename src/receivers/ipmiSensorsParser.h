#pragma once
// The parse of ipmi-sensors' comma-separated output for the IPMI receiver:
// one line per sensor and controller, "<controller>: <record>,<name>,<type>,
// <reading>,<units>,<event>", mapped onto a metric by the receiver's table.
// Lines are outside input: any text gives a record or nullptr, never more
// than kMaxIpmiLine bytes are looked at.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvMetric/orvMetric.h"

namespace receivers {

inline constexpr size_t kMaxIpmiLine = 64 * 1024;

struct IPMIReceiverClientConfig {
  std::string Protocol;    // before "://"; only "ipmi-sensors" produces readings
  std::string DriverType;  // "LAN" or "LAN_2_0"
  int64_t Fanout = 0;
  int NumHosts = 0;        // distinct controller addresses
  std::string IPMIHosts;   // the addresses joined with ","
  std::map<std::string, std::string, std::less<>> IPMI2HostMapping;  // address -> host name
  std::string Username, Password;
  std::vector<std::string> CLIOptions;
  std::set<std::string, std::less<>> isExcluded;
  std::string configFile;  // the FreeIPMI file with the password, in the private directory
  // IPMIHosts cut into the "--hostname" values of the runs of one poll.
  std::vector<std::string> HostBatches;
};

// Turns lines of ipmi-sensors' comma-separated output into records for one
// client config. Stateless after construction; Parse may run on any thread.
class IpmiSensorsParser {
 public:
  IpmiSensorsParser(std::string source, const IPMIReceiverClientConfig& config)
      : source_(std::move(source)), config_(config) {}
  // The record of one output line, or nullptr when the line is skipped (an
  // unexpected shape, an unknown controller, "N/A", an excluded metric or a
  // sensor that no mapping rule covers). The time stamp is taken per record.
  // A sensor whose name is empty is skipped and counted.
  orvmetric::OrvMetricPtr Parse(std::string_view line) const;
  // The sensors without a name skipped since the last call.
  size_t TakeUnnamed() { return unnamed_.exchange(0); }

 private:
  std::string source_;
  const IPMIReceiverClientConfig& config_;
  mutable std::atomic<size_t> unnamed_{0};
};

}  // namespace receivers
