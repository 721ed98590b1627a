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

void Worker::finish(const std::string& component, WaitGroup* wg) {
  done_->Close();
  orvlogger::ComponentDebug(component, "DONE");
  if (wg) wg->Done();
}

}  // namespace orvchan
