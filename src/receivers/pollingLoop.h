#pragma once
// The shape of the receivers that read other hosts on an interval (IPMI,
// Redfish): one thread that polls at once and then on every tick of a timer
// of its own, until Stop. A tick taken more than 5 s after it fell due (a
// poll that ran long) is logged as missed.
//
// Threading: Start and Stop are called by the owner (the receiver manager's
// thread); poll runs on the loop's thread, one call at a time. Stop returns
// after the poll under way has returned and the thread has ended.

#include <functional>
#include <string>
#include <thread>

#include "pkg/orvChan/chan.h"
#include "pkg/orvCore/timeutil.h"

namespace receivers {

class PollingLoop {
 public:
  PollingLoop() = default;
  PollingLoop(const PollingLoop&) = delete;
  PollingLoop& operator=(const PollingLoop&) = delete;
  ~PollingLoop() { Stop(); }

  // component names the owner in the missed-tick entry.
  void Start(std::string component, orvcore::Duration interval, std::function<void()> poll);
  // Idempotent; also right when Start was never called.
  void Stop();
  // Closed when Stop begins: a poll that hands work out selects on it to
  // give up early.
  const orvchan::ChanPtr<bool>& Done() const { return done_; }

 private:
  void run();

  std::string component_;
  orvcore::Duration interval_{};
  std::function<void()> poll_;
  orvchan::ChanPtr<bool> done_ = orvchan::MakeChan<bool>(0);
  std::thread thread_;
};

}  // namespace receivers
