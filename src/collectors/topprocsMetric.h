#pragma once
// "topprocs": the command names of the processes with the highest processor
// share, as "ps -Ao comm --sort=-pcpu" lists them.

#include <string>

#include "collectors/commandRunner.h"
#include "collectors/metricCollector.h"

namespace collectors {

class TopProcsCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

 private:
  struct Config {
    int64_t num_procs = 0;
    orvcore::Duration command_timeout = support::kDefaultCommandTimeout;
  } config;
  support::CommandRunner runner_;
  orvmetric::TagMap tags_;
};

}  // namespace collectors
