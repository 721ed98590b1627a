/*
 * Ends a worker thread from the owner's side: both forms of Close hand over a stop request, read
 * the done queue until finish closes it on the worker's thread, and then join.
 */
#include "pkg/orvChan/worker.h"

#include "pkg/orvLogger/orvLogger.h"

namespace orvchan {

void Worker::Close() {
  if (closed_ || !th_.joinable()) return;
  closed_ = true;
  // Taken by the worker, or refused because the worker already answered
  // (it left on its own, for example after its input closed).
  done_->Send(true);
  bool v;
  while (done_->Recv(v)) {
  }
  th_.join();
}

void Worker::Close(SteadyClock::duration patience, const std::function<void()>& late) {
  if (closed_ || !th_.joinable()) return;
  closed_ = true;
  const SteadyClock::time_point until = SteadyClock::now() + patience;
  bool lateRan = false;
  bool request = true, sent = false;
  if (SelectUntil(until, SendCase(done_, request, sent)) == kSelectTimeout) {
    late();
    lateRan = true;
    // The request was not taken within patience; after late() it is put again, this time without a
    // limit.
    done_->Send(true);
  }
  bool v = false, ok = false;
  while (!lateRan) {
    const int w = SelectUntil(until, RecvCase(done_, v, ok));
    if (w == kSelectTimeout) {
      late();
      lateRan = true;
    } else if (!ok) {
      // ok is false only for the closed queue, which is the worker's answer.
      break;
    }
  }
  if (lateRan)
    while (done_->Recv(v)) {
    }
  th_.join();
}

void Worker::Detach() {
  if (closed_ || !th_.joinable()) return;
  closed_ = true;
  th_.detach();
}

void Worker::finish(const std::string& component, WaitGroup* wg) {
  // Close joins after this answer, so it returns only after the entry and wg->Done as well.
  done_->Close();
  if (!component.empty()) orvlogger::ComponentDebug(component, "DONE");
  if (wg) wg->Done();
}

}  // namespace orvchan
