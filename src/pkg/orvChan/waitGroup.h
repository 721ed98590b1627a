#pragma once
// A counter of running worker threads that its owner waits on.

#include <condition_variable>
#include <mutex>

namespace orvchan {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lk(m_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return count_ <= 0; });
  }
  int Count() const {
    std::lock_guard<std::mutex> lk(m_);
    return count_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by m_
};

}  // namespace orvchan
