#pragma once
// "ipmistat": every numeric sensor reading of the node's own management
// controller, through ipmitool ("ipmitool sensor") or, when that is not
// installed, FreeIPMI's ipmi-sensors.

#include <string>
#include <vector>

#include "collectors/commandRunner.h"
#include "collectors/metricCollector.h"

namespace collectors {

class IpmiCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

 private:
  void readIpmiTool(const MetricChan& out);
  void readIpmiSensors(const MetricChan& out);

  struct Config {
    std::string ipmitoolPath = "ipmitool";
    std::string ipmisensorsPath = "ipmi-sensors";
    std::vector<std::string> excludeDevices;  // accepted, not applied
    orvcore::Duration commandTimeout = support::kDefaultCommandTimeout;
  } config;
  std::string ipmitool_;     // path found at Init, empty if none
  std::string ipmisensors_;  // likewise
  support::CommandRunner runner_;
};

}  // namespace collectors
