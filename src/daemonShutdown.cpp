#include "daemonShutdown.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvExec/orvExec.h"
#include "pkg/orvLogger/orvLogger.h"
#include "receivers/ipmiReceiver.h"

namespace orvmetricd {

namespace {

// Ends a shutdown that does not finish: every Close is bounded by the
// deadline, so only a component that is itself stuck gets here. The summary
// of what was lost still comes first, since a service manager's log is
// where an administrator looks for it.
class ShutdownWatchdog {
 public:
  explicit ShutdownWatchdog(std::chrono::nanoseconds grace) : grace_(grace) {}
  ~ShutdownWatchdog() {
    Finished();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    thread_ = std::thread([this] {
      orvcore::UniqueLock lk(mu_);
      const auto until = orvchan::ShutdownDeadline() + grace_;
      if (cv_.wait_until(lk.native(), until, [this]() ORV_REQUIRES(mu_) { return finished_; })) return;
      // Held for good: the handler cannot print a second summary meanwhile.
      orvlogger::Info(orvcore::DroppedSummary());
      orvlogger::Error("Shutdown did not finish within", orvchan::kDefaultShutdownBudget, "- exiting");
      orvexec::KillAllChildren();
      receivers::RemoveCredentialDirs();
      std::_Exit(1);
    });
  }

  // The shutdown finished: the watchdog will not fire. Waits while it is
  // firing (and then never returns, as the process ends).
  void Finished() {
    {
      orvcore::MutexLock lk(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::nanoseconds grace_;
  orvcore::Mutex mu_;
  std::condition_variable cv_;
  bool finished_ ORV_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

void shutdownHandler(RuntimeConfig& config, SignalQueue& signals) {
  signals.C()->Recv();
  signals.Stop();
  // From here on retries and pauses are cut short and every wait for a peer
  // ends at the deadline, so the components below return within the budget
  // whatever their peers do; what they could not deliver by then is counted.
  orvchan::BeginShutdown(orvchan::kDefaultShutdownBudget);
  // Tools still running by half the budget are killed with their process
  // groups, so that the components waiting for them still close in time.
  orvexec::SetStopDeadline(orvchan::SteadyClock::now() + orvchan::kDefaultShutdownBudget / 2);
  ShutdownWatchdog watchdog(std::chrono::seconds(2));
  watchdog.Start();
  orvlogger::Info("Shutdown...");
  orvlogger::Debug("Shutdown Ticker...");
  config.MultiChanTicker->Close();
  if (config.CollectManager) {
    orvlogger::Debug("Shutdown CollectManager...");
    config.CollectManager->Close();
  }
  if (config.ReceiveManager) {
    orvlogger::Debug("Shutdown ReceiveManager...");
    config.ReceiveManager->Close();
  }
  if (config.MetricRouter) {
    orvlogger::Debug("Shutdown Router...");
    config.MetricRouter->Close();
  }
  if (config.SinkManager) {
    orvlogger::Debug("Shutdown SinkManager...");
    config.SinkManager->Close();
  }
  watchdog.Finished();
  // One line of everything lost since start: an administrator tells loss
  // from silence without searching the log.
  orvlogger::Info(orvcore::DroppedSummary());
  // No child of ours outlives the daemon (a read left behind on a hung
  // mount, say): killed with its process group, not re-parented to init.
  orvexec::KillAllChildren();
  config.Sync.Done();
}

}  // namespace orvmetricd
