#pragma once
// One request at a time from any thread into a worker's loop: the caller
// waits until the worker took the request and answered it, or ended. The
// worker has the wake-up queue among the cases of its wait, and serves the
// request between two of its steps, so the request runs on the worker's
// own thread and needs no lock over what the worker owns.

#include <condition_variable>
#include <functional>
#include <optional>
#include <utility>

#include "pkg/orvChan/chan.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace orvchan {

template <class Request, class Answer>
class HandOver {
 public:
  HandOver() : wake_(MakeChan<bool>(1)) {}

  // Caller: nullopt when the worker has ended (or ends before it took the
  // request). Requests of several callers are served one after the other.
  std::optional<Answer> Call(Request req) {
    orvcore::MutexLock one(callMu_);
    {
      orvcore::MutexLock lk(mu_);
      if (ended_) return std::nullopt;
      request_ = std::move(req);
      answer_.reset();
    }
    wake_->TrySend(true);
    orvcore::UniqueLock lk(mu_);
    cv_.wait(lk.native(), [this]() ORV_REQUIRES(mu_) { return answer_.has_value() || ended_; });
    std::optional<Answer> a = std::move(answer_);
    answer_.reset();
    request_.reset();
    return a;
  }

  // Worker: the queue to wait on beside its input; a value in it means a
  // request may be waiting.
  const ChanPtr<bool>& Wake() const { return wake_; }

  // Worker: answers the waiting request, if any, with serve(request).
  void Serve(const std::function<Answer(Request&)>& serve) {
    bool v;
    while (wake_->TryRecv(v) == 1) {
    }
    std::optional<Request> req;
    {
      orvcore::MutexLock lk(mu_);
      if (!request_ || answer_) return;
      req = std::move(request_);
      request_.reset();
    }
    Answer a = serve(*req);
    {
      orvcore::MutexLock lk(mu_);
      answer_ = std::move(a);
    }
    cv_.notify_all();
  }

  // Worker, when its loop is over: the waiting caller and every later one
  // get nullopt.
  void End() {
    {
      orvcore::MutexLock lk(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

 private:
  ChanPtr<bool> wake_;
  orvcore::Mutex callMu_;
  orvcore::Mutex mu_;
  std::condition_variable cv_;
  std::optional<Request> request_ ORV_GUARDED_BY(mu_);
  std::optional<Answer> answer_ ORV_GUARDED_BY(mu_);
  bool ended_ ORV_GUARDED_BY(mu_) = false;
};

}  // namespace orvchan
