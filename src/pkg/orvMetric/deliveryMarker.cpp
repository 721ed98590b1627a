#include "pkg/orvMetric/deliveryMarker.h"

namespace orvmetric {

// Nothing changes it: markers are recognised by its address, and a marker
// that outlives it at exit is never read.
OrvMetric detail::gDeliveryMarker;

// The marker's deleter: frees nothing (every marker points at the one
// object) but tells the barrier that the marker is gone.
struct MarkerRelease {
  std::shared_ptr<DeliveryBarrier> barrier;
  void operator()(OrvMetric*) const noexcept {
    if (barrier) barrier->release();
  }
};

void DeliveryBarrier::Expect(int n) noexcept {
  reached_.store(true, std::memory_order_relaxed);
  if (n > 0) parties_.fetch_add(n, std::memory_order_acq_rel);
}

void DeliveryBarrier::Arrive(bool delivered) noexcept {
  if (!delivered) lost_.store(true, std::memory_order_relaxed);
  finishIfLast();
}

void DeliveryBarrier::release() noexcept { finishIfLast(); }

void DeliveryBarrier::finishIfLast() noexcept {
  // acq_rel: the last party sees every other party's lost_ and reached_.
  if (parties_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const bool ok = reached_.load(std::memory_order_relaxed) && !lost_.load(std::memory_order_relaxed);
  state_.store(ok ? kDelivered : kLost, std::memory_order_release);
}

OrvMetricPtr MakeDeliveryMarker(std::shared_ptr<DeliveryBarrier> barrier) {
  return OrvMetricPtr(&detail::gDeliveryMarker, MarkerRelease{std::move(barrier)});
}

std::shared_ptr<DeliveryBarrier> BarrierOfMarker(const ConstOrvMetricPtr& m) {
  if (!IsDeliveryMarker(m)) return nullptr;
  const auto* d = std::get_deleter<MarkerRelease>(m);
  return d ? d->barrier : nullptr;
}

}  // namespace orvmetric
