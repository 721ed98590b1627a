#pragma once
// "likwid": hardware performance counters through the LIKWID library, loaded
// at run time. Every Read measures the configured event sets one after the
// other, each for the duration handed to Read, and turns the counts into
// metrics with the configured formulas (likwidMetricCalc.h).
//
// Threads: every call into LIKWID runs on one dedicated thread the
// collector starts at Init and joins at Close; Read hands its whole cycle to
// that thread and waits for it (the records are put into the queue from
// there). Read and Close may come from different threads: Close
// lets a running cycle finish (no further event set is started) and then
// stops the thread.
//
// A measurement is refused while the LIKWID lock file is missing or belongs
// to another user, and a counter step is left out when the lock file's
// attributes change while the set is counted (another user taking over the
// counters). A step fails when one of LIKWID's own child processes (its
// access daemons) ends during the measurement; commands run by other
// collectors at the same time do not disturb it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "likwid/likwidBinding.h"
#include "collectors/likwidMetricCalc.h"
#include "collectors/likwidRunner.h"
#include "collectors/likwidWatch.h"
#include "collectors/metricCollector.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace collectors {

class LikwidCollector : public metricCollector {
 public:
  LikwidCollector() = default;
  ~LikwidCollector() override;

  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;
  void Close() override;
  // Read and Close may come from different threads, so the flag is read
  // under the same lock that Close changes it under.
  bool Initialized() const override;

  struct LikwidCollectorConfig {
    std::vector<likwid::LikwidCollectorEventsetConfig> eventsets;
    std::vector<likwid::LikwidCollectorMetricConfig> globalmetrics;
    bool force_overwrite = false;
    bool invalid_to_zero = false;
    std::string access_mode = "direct";
    std::string accessdaemon_path;
    std::string liblikwid_path = "liblikwid.so";
    std::string lockfile_path = "/var/run/likwid.lock";
  };

 private:
  orvcore::Error checkConfig();
  orvcore::Error setUp();  // on the dedicated thread
  void readCycle(orvcore::Duration duration, const MetricChan& out);
  orvcore::Error measure(likwid::LikwidEventsetConfig& w, orvcore::Duration duration);
  double baseFrequency();

  likwid::LikwidThreads threads_;  // cpulist, cpu2tid, sock2tid, tid2core, tid2socket
  LikwidCollectorConfig config_;
  double basefreq_ = 0;
  // Held for each measurement and by Close, so that Close lets a running
  // measurement finish.
  std::mutex lock_;
  std::shared_ptr<likwid::Runner> measureThread_ ORV_GUARDED_BY(stateMu_);  // the pointer; Runner is thread-safe
  std::shared_ptr<const ::likwid::Library> lib_;
  mutable orvcore::Mutex stateMu_;       // guards init and measureThread between Read and Close
  std::atomic<bool> closing_{false};  // Close was called: the cycle starts no further set
  // Reused by every Read (only the dedicated thread touches them).
  std::vector<likwid::LikwidEventsetConfig> work_;
  likwid::LockWatch watch_;
  bool childrenUnlistedSaid_ = false;  // the fallback of the child watch was logged
};

}  // namespace collectors
