#pragma once
// A consumer of a metric queue whose work on a record needs none of its own
// state may let the queue's producers do that work on their own threads and
// put the records where the consumer would have put them: a record then
// crosses one queue less and wakes one thread less. The router offers this
// for its receiver input (its rules are per record; only the interval
// cache, which receiver records never reach, is state of its own).
//
// The consumer registers the path for its input queue; a producer looks it
// up for the queue it was given and, if there is one, prepares each batch
// and puts what is left into Out() instead. Records that take the path keep
// the order in which their producer prepared and put them.

#include <memory>
#include <vector>

#include "pkg/orvMetric/metricChan.h"
#include "pkg/orvMetric/orvMetric.h"

namespace orvmetric {

class IngestPath {
 public:
  virtual ~IngestPath() = default;
  // Does to the records what the consumer does, in order, on the calling
  // thread; the records the consumer would drop leave the batch. Any number
  // of threads may call it at once.
  virtual void Prepare(std::vector<OrvMetricPtr>& batch) = 0;
  // Where the prepared records go.
  virtual const MetricChan& Out() const = 0;
};

// Registers (or, with a null path, removes) the path for the queue in.
void SetIngestPath(const MetricChan& in, std::shared_ptr<IngestPath> path);
// The path registered for in; null when its consumer offers none.
std::shared_ptr<IngestPath> IngestPathOf(const MetricChan& in);

}  // namespace orvmetric
