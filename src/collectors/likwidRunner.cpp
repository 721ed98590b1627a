#include "collectors/likwidRunner.h"

#include <unistd.h>

#include <mutex>

namespace collectors::likwid {

Runner::Runner() {
  std::binary_semaphore started{0};
  worker_.Start("", nullptr, [this, &started] {
    tid_ = ::gettid();
    started.release();
    Job* job = nullptr;
    bool ok = false;
    while (worker_.Recv(jobs_, job, ok) && ok) {
      (*job->fn)();
      job->ran.release();
    }
  });
  // Tid() is read without a lock afterwards, so it is set before we return.
  started.acquire();
}

Runner::~Runner() { Terminate(); }

bool Runner::Call(const std::function<void()>& fn) {
  Job job{&fn};
  if (!jobs_->Send(&job)) return false;
  job.ran.acquire();
  return true;
}

void Runner::Terminate() {
  std::call_once(terminated_, [this] {
    // Callers still waiting to hand their job over are refused from here on.
    jobs_->Close();
    worker_.Close();
  });
}

}  // namespace collectors::likwid
