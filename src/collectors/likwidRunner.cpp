#include "collectors/likwidRunner.h"

#include <unistd.h>

namespace collectors::likwid {

Runner::Runner() {
  orvcore::UniqueLock lk(mu_);
  thread_ = std::thread([this] {
    {
      orvcore::MutexLock g(mu_);
      tid_ = ::gettid();
    }
    cv_.notify_all();
    loop();
  });
  // Tid() is read without the lock afterwards, so it is set before we return.
  cv_.wait(lk.native(), [this] { return tid_ != 0; });
}

Runner::~Runner() { Terminate(); }

bool Runner::Call(const std::function<void()>& fn) {
  Job job{&fn};
  orvcore::UniqueLock lk(mu_);
  if (stop_) return false;
  queue_.push_back(&job);
  cv_.notify_all();
  doneCv_.wait(lk.native(), [&job] { return job.done; });
  return true;
}

void Runner::Terminate() {
  {
    orvcore::MutexLock g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Runner::loop() {
  orvcore::UniqueLock lk(mu_);
  while (true) {
    cv_.wait(lk.native(), [this]() ORV_REQUIRES(mu_) { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stop requested and nothing left to run
    Job* job = queue_.front();
    queue_.pop_front();
    lk.unlock();
    (*job->fn)();
    lk.lock();
    job->done = true;
    doneCv_.notify_all();
  }
}

}  // namespace collectors::likwid
