#pragma once
// The metric queue: a bounded, blocking FIFO of shared records between the
// daemon's components (200 records between the managers and the router).

#include "pkg/orvChan/chan.h"
#include "pkg/orvMetric/orvMetric.h"

namespace orvmetric {

using MetricChan = orvchan::ChanPtr<OrvMetricPtr>;

inline MetricChan MakeMetricChan(size_t cap) { return orvchan::MakeChan<OrvMetricPtr>(cap); }

}  // namespace orvmetric
