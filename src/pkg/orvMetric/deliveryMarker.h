#pragma once
// A delivery marker: a record-shaped token a receiver puts into its queue
// after the records of a batch of messages. It travels the same queues as
// the records, in order, through the router to the sink manager, which asks
// every sink to say when all it was given before the marker is delivered
// (DeliveryBarrier). The receiver then acknowledges the batch to its peer;
// until then the peer keeps the messages and gives them to another reader
// if this daemon dies. One marker per batch, never one callback per record.
//
// A marker is recognised by its address alone (IsDeliveryMarker: one
// compare), so the hot paths that pass records on pay nothing more. It is
// not a record: the router hands it on untouched (no rule may change it:
// all markers share one object), the sink manager gives it to no sink, and
// status and drop counts leave it out.
//
// Outcome: the barrier is delivered when the sink manager reached it and
// every sink reported its records delivered (or given up and counted, or
// in a spool). It is lost when the marker was dropped on the way (a
// shutdown that ran out of time) or a sink lost records at shutdown: the
// receiver must then not acknowledge the batch.
//
// Threading: the receiver makes the barrier and the marker; the sink
// manager calls Expect, and the sinks' completions call Arrive, from any
// thread. Done and Delivered may be read from any thread.

#include <atomic>
#include <memory>

#include "pkg/orvMetric/orvMetric.h"

namespace orvmetric {

class DeliveryBarrier {
 public:
  // The sink manager reached the marker and hands it to n sinks; each
  // calls Arrive once.
  void Expect(int n) noexcept;
  // One sink's outcome for the records before the marker.
  void Arrive(bool delivered) noexcept;
  // Every party has reported (or the marker was dropped).
  bool Done() const noexcept { return state_.load(std::memory_order_acquire) != kWaiting; }
  // Done, and everything before the marker was delivered.
  bool Delivered() const noexcept { return state_.load(std::memory_order_acquire) == kDelivered; }
  // Asks the sink manager to flush every sink when it reaches the marker,
  // instead of leaving their batches to fill: for a reader that waits for
  // nothing else (it holds as many unanswered messages as it may, or it is
  // shutting down). Set before the marker is sent.
  void RequestFlush() noexcept { flush_.store(true, std::memory_order_relaxed); }
  bool FlushRequested() const noexcept { return flush_.load(std::memory_order_relaxed); }

 private:
  friend struct MarkerRelease;
  void release() noexcept;  // the last copy of the marker went away
  void finishIfLast() noexcept;
  enum : int { kWaiting, kDelivered, kLost };
  // The marker's copies count as one party until the last is gone; each
  // expected sink as one more.
  std::atomic<int> parties_{1};
  std::atomic<bool> reached_{false};
  std::atomic<bool> lost_{false};
  std::atomic<int> state_{kWaiting};
  std::atomic<bool> flush_{false};
};

// A marker for barrier; the barrier learns when the marker is gone.
OrvMetricPtr MakeDeliveryMarker(std::shared_ptr<DeliveryBarrier> barrier);

namespace detail {
// The one object every marker points at; its address is all that matters.
extern OrvMetric gDeliveryMarker;
}  // namespace detail
inline bool IsDeliveryMarker(const OrvMetricPtr& m) noexcept { return m.get() == &detail::gDeliveryMarker; }
inline bool IsDeliveryMarker(const ConstOrvMetricPtr& m) noexcept { return m.get() == &detail::gDeliveryMarker; }
// The barrier of a marker (nullptr for a record).
std::shared_ptr<DeliveryBarrier> BarrierOfMarker(const ConstOrvMetricPtr& m);

}  // namespace orvmetric
