/*
 * Drives a callback from one thread that waits on a stop channel and a periodic timer together, so
 * Stop interrupts the wait.
 */
#include "receivers/pollingLoop.h"

#include <chrono>
#include <utility>

#include "pkg/orvChan/timer.h"
#include "pkg/orvLogger/orvLogger.h"

namespace receivers {

void PollingLoop::Start(std::string component, orvcore::Duration interval, std::function<void()> poll) {
  if (thread_.joinable()) return;
  component_ = std::move(component);
  interval_ = interval;
  poll_ = std::move(poll);
  thread_ = std::thread([this] { run(); });
}

void PollingLoop::Stop() {
  // Closed before the join to wake a waiting run(); never reopened, so a later Start would poll
  // once and end.
  if (!done_->Closed()) done_->Close();
  if (thread_.joinable()) thread_.join();
}

void PollingLoop::run() {
  orvchan::PeriodicTimer timer;
  timer.Start(interval_);
  poll_();
  while (true) {
    orvcore::Time tick{};
    bool tickOk = false, doneVal = false, doneOk = false;
    int which = orvchan::Select(orvchan::RecvCase(done_, doneVal, doneOk), orvchan::RecvCase(timer.C(), tick, tickOk));
    if (which == 0) {
      timer.Stop();
      return;
    }
    // With a 10 s interval, a first poll of 17 s takes the 10 s tick 7 s late: logged, then polled
    // anyway.
    orvcore::Duration age = orvcore::Now() - tick;
    if (age > std::chrono::seconds(5)) orvlogger::ComponentInfo(component_, "Missed ticker event for more then", age);
    poll_();
  }
}

}  // namespace receivers
