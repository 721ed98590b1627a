#pragma once
// The single clock of the process: one tick per interval, handed to every
// registered tick queue in registration order, each hand-over waiting until
// that consumer takes it (or Close ends it).

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/timer.h"
#include "pkg/orvCore/timeutil.h"

namespace multichanticker {

using TickChan = orvchan::ChanPtr<orvcore::Time>;

class MultiChanTicker {
 public:
  virtual ~MultiChanTicker() = default;
  // Appends a tick queue; safe against a tick being handed over meanwhile.
  virtual void AddChannel(TickChan ch) = 0;
  // Stops the worker; returns after it ended. No queue receives ticks afterwards.
  virtual void Close() = 0;
  // Starts the timer (first tick one period later) and the worker.
  virtual void Init(orvcore::Duration d) = 0;
};

std::shared_ptr<MultiChanTicker> NewTicker(orvcore::Duration d);

}  // namespace multichanticker
