#pragma once
// What the daemon is doing now, for the status endpoint: one entry per
// collector, sink and receiver that its manager reports into, plus the
// delivery queues and the drop counts read when a page is asked for.
//
// Cost: the hot paths touch only relaxed atomics of their own entry (a
// read's start and end, a record counted by its single writer); the lock
// is taken on registration, on errors and when a page is built. Entries
// live for the whole process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvCore/timeutil.h"

namespace orvcore {

enum class StatusKind { kCollector, kSink, kReceiver };
const char* StatusKindName(StatusKind k);

class StatusEntry {
 public:
  StatusEntry(StatusKind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

  StatusKind Kind() const { return kind_; }
  const std::string& Name() const { return name_; }

  // States: "running", "stopped", "left out", "failed" (could not start).
  void SetState(const char* state) { state_.store(state, std::memory_order_release); }
  const char* State() const { return state_.load(std::memory_order_acquire); }

  // A read (collector) or send (sink) starts and ends; while one runs,
  // ActiveSince tells since when.
  void Begin() { activeSinceNs_.store(nowNs(), std::memory_order_relaxed); }
  void End() {
    const int64_t now = nowNs();
    const int64_t start = activeSinceNs_.exchange(0, std::memory_order_relaxed);
    lastNs_.store(now, std::memory_order_relaxed);
    if (start > 0) lastDurationNs_.store(now - start, std::memory_order_relaxed);
  }
  // Only one thread counts into one entry (its manager's), so a plain
  // load and store suffice.
  void AddIn(uint64_t n = 1) { in_.store(in_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  void AddOut(uint64_t n = 1) { out_.store(out_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  // The same for entries that several threads count into (a receiver's
  // connections); called once per batch handed over, not per record.
  void CountIn(uint64_t n) { in_.fetch_add(n, std::memory_order_relaxed); }
  void CountOut(uint64_t n) { out_.fetch_add(n, std::memory_order_relaxed); }
  void SetStuck(bool s) { stuck_.store(s, std::memory_order_relaxed); }
  void Error(std::string_view text);

  struct View {
    StatusKind kind;
    std::string name;
    std::string state;
    int64_t activeSinceNs = 0;  // wall clock, 0: nothing running
    int64_t lastNs = 0;
    int64_t lastDurationNs = 0;
    uint64_t in = 0, out = 0, errors = 0;
    bool stuck = false;
    std::string lastError;
    int64_t lastErrorNs = 0;
  };
  View Snapshot() const;

 private:
  static int64_t nowNs();
  const StatusKind kind_;
  const std::string name_;
  std::atomic<const char*> state_{"running"};
  std::atomic<int64_t> activeSinceNs_{0}, lastNs_{0}, lastDurationNs_{0};
  std::atomic<uint64_t> in_{0}, out_{0}, errors_{0};
  std::atomic<bool> stuck_{false};
  mutable Mutex mu_;
  std::string lastError_ ORV_GUARDED_BY(mu_);
  int64_t lastErrorNs_ ORV_GUARDED_BY(mu_) = 0;
};

// The entry of (kind, name), made on first use; the same one afterwards.
std::shared_ptr<StatusEntry> RegisterStatus(StatusKind kind, std::string_view name);
// A component a reload removed or replaced: its entry is no longer shown.
void UnregisterStatus(StatusKind kind, std::string_view name);

// A sink's delivery queue as the status pages show it.
struct QueueFigures {
  std::string sink;
  uint64_t batchesWaiting = 0, recordsWaiting = 0, bytesInMemory = 0, bufferMaxBytes = 0, spoolBytes = 0;
  uint64_t recordsDelivered = 0, recordsDropped = 0, failedAttempts = 0;
  bool failing = false;
  double failingSeconds = 0;  // since the first failure of this run of failures
  double stalledSeconds = 0;  // records waiting with no delivery for so long; 0: none waiting
  double lastDeliveryAgeSeconds = -1;  // -1: nothing delivered yet
  // The last send that ended, whatever came of it.
  double lastSendAgeSeconds = -1;  // -1: none yet
  double lastSendDurationSeconds = 0;
  std::string lastSendResult;  // "delivered", "failed", "refused"
  std::string lastError;
};
using QueueSource = std::function<std::vector<QueueFigures>()>;
// Set once at start by the code that owns the queues.
void SetStatusQueueSource(QueueSource src);

// The series of the records on /metrics, when they are exposed: page
// appends them after the daemon's own figures, figures gives the counts
// for /status. Set once at start.
struct SeriesFigures {
  uint64_t series = 0, maxSeries = 0, droppedSamples = 0, clashes = 0, refused = 0, expired = 0;
};
struct SeriesSource {
  std::function<void(std::string& out)> page;
  std::function<SeriesFigures()> figures;
};
void SetStatusSeriesSource(SeriesSource src);

struct StatusOptions {
  // A sink failing (or stalled) for longer is reported unhealthy.
  Duration failingAfter{std::chrono::seconds(60)};
  // A collector read running for longer is reported stuck even before the
  // next tick says so; 0: only the tick's verdict.
  Duration readStuckAfter{0};
};
void SetStatusOptions(const StatusOptions& o);

// The pages, built from the state now.
struct StatusPage {
  bool healthy = true;
  std::vector<std::string> reasons;  // one line each, empty when healthy
};
StatusPage Health();
std::string StatusJson();
std::string StatusMetrics();

// For tests: forgets every entry and the queue source.
void ResetStatusForTest();

}  // namespace orvcore
