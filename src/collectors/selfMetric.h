#pragma once
// "self": the daemon's own resource use: heap figures of the C allocator,
// the number of its threads, the kernel's resource usage record of the
// process, and the records the daemon dropped since start.

#include <string>

#include "collectors/metricCollector.h"

namespace collectors {

class SelfCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

 private:
  struct Config {
    bool read_mem_stats = false;
    bool read_threads = false;
    // Every call of this daemon is native code: there is nothing to count,
    // so the switch is accepted and sends nothing.
    bool read_native_calls = false;
    bool read_rusage = false;
    // Records dropped since start, per component and reason, and in all.
    bool read_drop_counts = false;
  } config;
  orvmetric::TagMap tags_;
  std::string buf_;  // reused by Read (reads never overlap)
};

}  // namespace collectors
