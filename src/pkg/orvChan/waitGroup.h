#pragma once
// A counter of running worker threads that its owner waits on.

#include <condition_variable>
#include <mutex>

#include "pkg/orvCore/threadAnnotations.h"

namespace orvchan {

class WaitGroup {
 public:
  void Add(int n = 1) {
    orvcore::MutexLock lk(m_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    orvcore::UniqueLock lk(m_);
    cv_.wait(lk.native(), [this]() ORV_REQUIRES(m_) { return count_ <= 0; });
  }
  int Count() const {
    orvcore::MutexLock lk(m_);
    return count_;
  }

 private:
  mutable orvcore::Mutex m_;
  std::condition_variable cv_;
  int count_ ORV_GUARDED_BY(m_) = 0;
};

}  // namespace orvchan
