/*
 * Runs each timer as one thread that sleeps on a condition variable until its next point in time
 * or a change of state. Callers change the flags and the deadline under the mutex and then notify;
 * the thread tests them again under the same mutex, so a change made just before it sleeps is not
 * lost.
 */
#include "pkg/orvChan/timer.h"

namespace orvchan {

void PeriodicTimer::Start(orvcore::Duration period) {
  if (period.count() <= 0) return;
  {
    orvcore::MutexLock lk(m_);
    stop_ = false;
  }
  auto first = std::chrono::steady_clock::now() + period;
  th_ = std::thread([this, first, period] { run(first, period); });
}

void PeriodicTimer::Stop() {
  {
    orvcore::MutexLock lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (th_.joinable()) th_.join();
}

void PeriodicTimer::run(std::chrono::steady_clock::time_point next, orvcore::Duration period) {
  orvcore::UniqueLock lk(m_);
  while (true) {
    if (cv_.wait_until(lk.native(), next, [this]() ORV_REQUIRES(m_) { return stop_; })) return;
    c_->TrySend(orvcore::Now());  // a full slot drops this tick
    auto now = std::chrono::steady_clock::now();
    next += period;
    if (next <= now) {
      // Fell behind (a suspended machine, a stalled thread): skip to the
      // next point of the grid instead of firing a burst.
      auto behind = (now - next) / period + 1;
      // With a period of 10, next at 110 and now at 137, behind is 27 / 10 + 1 = 3 and next
      // becomes 140.
      next += behind * period;
    }
  }
}

OneShotTimer::OneShotTimer(std::function<void()> fn) : fn_(std::move(fn)) {
  th_ = std::thread([this] { run(); });
}

OneShotTimer::~OneShotTimer() {
  {
    orvcore::MutexLock lk(m_);
    quit_ = true;
    armed_ = false;
  }
  cv_.notify_all();
  if (th_.joinable()) th_.join();
}

bool OneShotTimer::Reset(orvcore::Duration d) {
  bool was;
  {
    orvcore::MutexLock lk(m_);
    was = armed_;
    armed_ = true;
    deadline_ = std::chrono::steady_clock::now() + d;
  }
  cv_.notify_all();
  return was;
}

bool OneShotTimer::Stop() {
  bool was;
  {
    orvcore::MutexLock lk(m_);
    was = armed_;
    armed_ = false;
  }
  cv_.notify_all();
  return was;
}

bool OneShotTimer::Armed() const {
  orvcore::MutexLock lk(m_);
  return armed_;
}

void OneShotTimer::run() {
  orvcore::UniqueLock lk(m_);
  while (!quit_) {
    if (!armed_) {
      cv_.wait(lk.native(), [this]() ORV_REQUIRES(m_) { return quit_ || armed_; });
      continue;
    }
    // dl is a copy, so a Reset during the wait shows as a difference and the loop starts over with
    // the new deadline.
    auto dl = deadline_;
    if (cv_.wait_until(lk.native(), dl, [this, dl]() ORV_REQUIRES(m_) { return quit_ || !armed_ || deadline_ != dl; })) continue;
    armed_ = false;
    // fn_ runs unlocked, so it may itself call Reset or Stop.
    lk.unlock();
    fn_();
    lk.lock();
  }
}

}  // namespace orvchan
