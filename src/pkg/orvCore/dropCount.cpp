/*
 * Keeps one process-wide table of drop counts behind a mutex. CountDropped adds to it, and the
 * readers work on the copy that DroppedCounts takes under the lock, so they sum and format without
 * holding it.
 */
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/threadAnnotations.h"

#include <mutex>

namespace orvcore {

namespace {

struct Table {
  orvcore::Mutex mu;
  std::vector<DropCount> rows ORV_GUARDED_BY(mu);  // few rows, searched linearly
};

// Built on the first call, so counting does not depend on the order in which static objects are
// constructed.
Table& table() {
  static Table t;
  return t;
}

}  // namespace

void CountDropped(std::string_view component, std::string_view reason, uint64_t n) {
  // A zero count makes no row.
  if (n == 0) return;
  Table& t = table();
  orvcore::MutexLock lk(t.mu);
  for (auto& r : t.rows) {
    if (r.component == component && r.reason == reason) {
      r.records += n;
      return;
    }
  }
  t.rows.push_back({std::string(component), std::string(reason), n});
}

std::vector<DropCount> DroppedCounts() {
  Table& t = table();
  orvcore::MutexLock lk(t.mu);
  return t.rows;
}

uint64_t DroppedTotal() {
  uint64_t sum = 0;
  for (const auto& r : DroppedCounts()) sum += r.records;
  return sum;
}

std::string DroppedSummary() {
  // One copy serves both the sum and the list, so the two agree while other threads count.
  auto rows = DroppedCounts();
  uint64_t sum = 0;
  for (const auto& r : rows) sum += r.records;
  if (sum == 0) return "Dropped records since start: none";
  std::string s = "Dropped records since start: " + std::to_string(sum) + " (";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) s += ", ";
    s += rows[i].component + " " + rows[i].reason + ": " + std::to_string(rows[i].records);
  }
  s += ")";
  return s;
}

void ResetDroppedCounts() {
  Table& t = table();
  orvcore::MutexLock lk(t.mu);
  t.rows.clear();
}

}  // namespace orvcore
