#pragma once
// The shape of every long-running component: one worker thread, stopped by
// the done handshake. Close puts true into the done queue (capacity 0),
// waiting until the worker takes it, and returns when the worker answers by
// closing the queue after its cleanup. The worker sees the request either
// when it asks (StopRequested) or while it waits for one operation (Recv,
// Send, WaitFor), which then gives up.
//
// Threading: Start, Close and Detach are called by the owner, one at a time;
// the methods marked "Worker side" only by the body on the worker thread.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/shortWaitSpin.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvChan/waitGroup.h"

namespace orvchan {

class Worker {
 public:
  Worker() : done_(MakeChan<bool>(0)) {}
  ~Worker() { Close(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts body on the worker thread, counted in wg (may be null). When body
  // returns (after the component's cleanup), the worker answers the
  // handshake, writes the debug entry "DONE" under component and leaves wg.
  // An empty component writes no entry: for a thread of a component that
  // reports its own end. A thread that cannot be started throws
  // std::system_error, as std::thread does, and leaves wg as it was.
  template <class Body>
  void Start(std::string component, WaitGroup* wg, Body body) {
    if (th_.joinable()) return;
    if (wg) wg->Add(1);
    try {
      th_ = std::thread([this, component = std::move(component), wg, body = std::move(body)]() mutable {
        body();
        finish(component, wg);
      });
    } catch (...) {
      if (wg) wg->Done();
      throw;
    }
  }

  // The done handshake; returns after the worker ended. Safe to call twice
  // and without Start.
  void Close();
  // The handshake for a body that may be held up where the stop request
  // cannot reach it (a put into a full queue, a call into a library): when
  // the worker has not ended within patience, late() runs once, on the
  // caller's thread, to make that call give up; Close then waits for the
  // end as the plain one does.
  void Close(SteadyClock::duration patience, const std::function<void()>& late);
  // Leaves the thread to end on its own, for a body held up in the system
  // (a read of a hung mount) that must not hold up the owner. The body has
  // to end by itself (its input closed) and must own what it still uses,
  // this Worker included: a Worker kept alive by the body's shared pointer
  // may be destroyed on its own thread once the body is gone.
  void Detach();

  bool Started() const { return th_.joinable(); }

  // Worker side: true once Close asked to stop (never waits).
  bool StopRequested() {
    if (stop_) return true;
    bool v;
    if (done_->TryRecv(v) != 0) stop_ = true;
    return stop_;
  }
  bool Stopping() const { return stop_; }

  // Worker side: waits for a value of ch or for the stop request. Returns
  // false on the stop request; ok tells a value (true) from a closed channel.
  template <class T>
  [[nodiscard]] bool Recv(const ChanPtr<T>& ch, T& out, bool& ok) {
    if (stop_) return false;
    if (!ch) return waitStop();
    bool dv = false, dok = false;
    spin_.Spin([&ch] { return ch->Len() > 0 || ch->Closed(); });
    spin_.BeforeBlock();
    int w = Select(RecvCase(ch, out, ok), RecvCase(done_, dv, dok));
    spin_.AfterBlock();
    if (w != 0) stop_ = true;
    return w == 0;
  }
  // Worker side: Recv that also gives up at deadline (time_point::max():
  // no limit).
  enum class RecvResult { kValue, kStop, kTimeout };
  template <class T>
  RecvResult RecvUntil(const ChanPtr<T>& ch, T& out, bool& ok, SteadyClock::time_point deadline) {
    if (stop_) return RecvResult::kStop;
    if (!ch) {
      bool dv = false, dok = false;
      int w = SelectUntil(deadline, RecvCase(done_, dv, dok));
      if (w == kSelectTimeout) return RecvResult::kTimeout;
      stop_ = true;
      return RecvResult::kStop;
    }
    bool dv = false, dok = false;
    spin_.Spin([&ch] { return ch->Len() > 0 || ch->Closed(); });
    spin_.BeforeBlock();
    int w = SelectUntil(deadline, RecvCase(ch, out, ok), RecvCase(done_, dv, dok));
    spin_.AfterBlock();
    if (w == kSelectTimeout) return RecvResult::kTimeout;
    if (w != 0) {
      stop_ = true;
      return RecvResult::kStop;
    }
    return RecvResult::kValue;
  }
  // Worker side: puts v into ch, waiting for room or the stop request.
  // Returns false when the stop request (or a closed channel) ended it.
  template <class T>
  [[nodiscard]] bool Send(const ChanPtr<T>& ch, T v) {
    if (stop_) return false;
    if (ch->TrySend(v)) return true;
    bool sok = false, dv = false, dok = false;
    int w = Select(SendCase(ch, v, sok), RecvCase(done_, dv, dok));
    if (w != 0) {
      stop_ = true;
      return false;
    }
    return sok;
  }
  // Worker side: waits for d, or less when the stop request comes; false
  // on the stop request. The pause of a loop that retries or backs off.
  bool WaitFor(SteadyClock::duration d) {
    if (stop_) return false;
    bool dv = false, dok = false;
    if (SelectUntil(SteadyClock::now() + d, RecvCase(done_, dv, dok)) == kSelectTimeout) return true;
    stop_ = true;
    return false;
  }
  // Worker side: waits for the stop request only.
  bool waitStop() {
    bool v;
    done_->Recv(v);
    stop_ = true;
    return false;
  }

  // For the one place where several inputs meet (a select of its own).
  const ChanPtr<bool>& Done() const { return done_; }
  void MarkStopping() { stop_ = true; }

 private:
  void finish(const std::string& component, WaitGroup* wg);

  ChanPtr<bool> done_;
  std::thread th_;
  bool stop_ = false;  // worker thread only
  ShortWaitSpin spin_;  // worker thread only
  bool closed_ = false;
};

}  // namespace orvchan
