#pragma once
// One long-lived operating-system thread that runs submitted functions one at
// a time, in submission order. LIKWID keeps per-thread state (the thread that
// initialised the measurement module is the one that must read it), so the
// hardware-counter collector funnels every counter call through one of these.
//
// Use:
//   Runner r;                    // starts the thread
//   r.Call([&] { ... });         // runs on the thread, returns when done
//   r.Terminate();               // stops and joins (also done by the destructor)
//
// Thread safety: Call may be used from any thread, also from several at
// once (calls are served one after the other); Terminate from any thread but
// the runner's own. A Call after Terminate runs nothing and returns false.
// Terminate waits for the function that is running and drops none of those
// already submitted: every Call that was accepted returns after its function ran.

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/orvCore/threadAnnotations.h"

namespace collectors::likwid {

class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  bool Call(const std::function<void()>& fn);
  void Terminate();
  // The kernel's id of the thread (its entry under /proc/self/task).
  pid_t Tid() const { return tid_; }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };
  void loop();

  orvcore::Mutex mu_;
  std::condition_variable cv_;      // work arrived or stop requested
  std::condition_variable doneCv_;  // a job finished
  std::deque<Job*> queue_ ORV_GUARDED_BY(mu_);
  bool stop_ ORV_GUARDED_BY(mu_) = false;
  pid_t tid_ = 0;                   // written before the constructor returns
  std::thread thread_;
};

}  // namespace collectors::likwid
