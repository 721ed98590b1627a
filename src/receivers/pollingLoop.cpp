#include "receivers/pollingLoop.h"

#include <chrono>

#include "pkg/orvChan/timer.h"
#include "pkg/orvLogger/orvLogger.h"

namespace receivers {

void RunPollingLoop(orvchan::Worker& worker, const std::string& component, orvcore::Duration interval,
                    const std::function<void()>& poll) {
  orvchan::PeriodicTimer timer;
  timer.Start(interval);
  poll();
  orvcore::Time tick{};
  bool tickOk = false;
  while (worker.Recv(timer.C(), tick, tickOk)) {
    orvcore::Duration age = orvcore::Now() - tick;
    if (age > std::chrono::seconds(5)) orvlogger::ComponentInfo(component, "Missed ticker event for more then", age);
    poll();
  }
  timer.Stop();
}

}  // namespace receivers
