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
// Terminate waits for the function that is running: every Call that was
// accepted returns after its function ran.

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <semaphore>

#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/worker.h"

namespace collectors::likwid {

class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  [[nodiscard]] bool Call(const std::function<void()>& fn);
  void Terminate();
  // The kernel's id of the thread (its entry under /proc/self/task).
  pid_t Tid() const { return tid_; }

 private:
  // Lives on the caller's stack for the length of its Call.
  struct Job {
    const std::function<void()>* fn;
    std::binary_semaphore ran{0};
  };

  // A hand-over (capacity 0): a Call is accepted once the thread took it,
  // so none is left queued when the thread ends.
  orvchan::ChanPtr<Job*> jobs_ = orvchan::MakeChan<Job*>(0);
  pid_t tid_ = 0;  // written before the constructor returns
  // Terminate from several threads: one stops the worker, the others wait.
  std::once_flag terminated_;
  orvchan::Worker worker_;
};

}  // namespace collectors::likwid
