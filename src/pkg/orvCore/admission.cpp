#include "pkg/orvCore/admission.h"

#include <algorithm>
#include <atomic>

#include "pkg/orvCore/threadAnnotations.h"

namespace orvcore {

namespace {

struct Blockers {
  orvcore::Mutex mu;
  std::vector<std::string> names ORV_GUARDED_BY(mu);
  std::atomic<size_t> count{0};
};

Blockers& blockers() {
  static Blockers b;
  return b;
}

}  // namespace

void SetAdmissionBlocked(std::string_view component, bool blocked) {
  Blockers& b = blockers();
  orvcore::MutexLock lk(b.mu);
  auto it = std::find(b.names.begin(), b.names.end(), component);
  if (blocked && it == b.names.end()) {
    b.names.emplace_back(component);
  } else if (!blocked && it != b.names.end()) {
    b.names.erase(it);
  }
  b.count.store(b.names.size(), std::memory_order_relaxed);
}

bool AdmissionOpen() noexcept { return blockers().count.load(std::memory_order_relaxed) == 0; }

std::vector<std::string> AdmissionBlockers() {
  Blockers& b = blockers();
  orvcore::MutexLock lk(b.mu);
  return b.names;
}

void ResetAdmissionForTest() {
  Blockers& b = blockers();
  orvcore::MutexLock lk(b.mu);
  b.names.clear();
  b.count.store(0, std::memory_order_relaxed);
}

}  // namespace orvcore
