#include "pkg/orvMetric/ingestPath.h"

#include <utility>

#include "pkg/orvCore/threadAnnotations.h"

namespace orvmetric {

namespace {

// Few queues have a path (one per router), and a producer looks its path up
// once when it starts, so a list under one lock is enough.
struct registry {
  orvcore::Mutex mu;
  std::vector<std::pair<const void*, std::shared_ptr<IngestPath>>> paths ORV_GUARDED_BY(mu);
};

registry& reg() {
  static registry* r = new registry;  // never destroyed: used until the process ends
  return *r;
}

}  // namespace

void SetIngestPath(const MetricChan& in, std::shared_ptr<IngestPath> path) {
  if (!in) return;
  registry& r = reg();
  orvcore::MutexLock lk(r.mu);
  for (auto it = r.paths.begin(); it != r.paths.end(); ++it) {
    if (it->first != in.get()) continue;
    if (path) it->second = std::move(path);
    else r.paths.erase(it);
    return;
  }
  if (path) r.paths.emplace_back(in.get(), std::move(path));
}

std::shared_ptr<IngestPath> IngestPathOf(const MetricChan& in) {
  if (!in) return nullptr;
  registry& r = reg();
  orvcore::MutexLock lk(r.mu);
  for (const auto& [q, p] : r.paths)
    if (q == in.get()) return p;
  return nullptr;
}

}  // namespace orvmetric
