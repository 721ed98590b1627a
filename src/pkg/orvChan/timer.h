#pragma once
// Timers that drive the periodic work.
//
// PeriodicTimer delivers the time of each tick into a channel of one slot; a
// tick that finds the slot full is dropped, so ticks never pile up, and later
// ticks stay on the grid that began at Start.
//
// OneShotTimer calls a function once, on the timer's own thread, after a
// delay; it can be stopped and armed again (as Go's time.AfterFunc with
// Stop and Reset). Destroying it stops it and waits for a running call.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/orvChan/chan.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvCore/timeutil.h"

namespace orvchan {

class PeriodicTimer {
 public:
  PeriodicTimer() : c_(MakeChan<orvcore::Time>(1)) {}
  ~PeriodicTimer() { Stop(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // period must be positive.
  void Start(orvcore::Duration period);
  // Stops ticking; waits for the timer thread. Idempotent.
  void Stop();
  const ChanPtr<orvcore::Time>& C() const { return c_; }

 private:
  void run(std::chrono::steady_clock::time_point first, orvcore::Duration period);

  ChanPtr<orvcore::Time> c_;
  orvcore::Mutex m_;
  std::condition_variable cv_;
  bool stop_ ORV_GUARDED_BY(m_) = false;
  std::thread th_;
};

class OneShotTimer {
 public:
  explicit OneShotTimer(std::function<void()> fn);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Arms (or re-arms) the timer to fire after d. Returns whether it was armed before.
  bool Reset(orvcore::Duration d);
  // Disarms; returns whether it was armed. A call already running goes on.
  bool Stop();
  bool Armed() const;

 private:
  void run();

  std::function<void()> fn_;
  mutable orvcore::Mutex m_;
  std::condition_variable cv_;
  bool armed_ ORV_GUARDED_BY(m_) = false;
  bool quit_ ORV_GUARDED_BY(m_) = false;
  std::chrono::steady_clock::time_point deadline_ ORV_GUARDED_BY(m_);
  std::thread th_;
};

}  // namespace orvchan
