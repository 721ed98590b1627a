#pragma once
// The state of one sink's delivery queue and its accounting, shared by the
// engine's sender threads and the queue's own calls (deliveryEngine.h has
// the contract): what waits and what is in flight, the spool's share, the
// pauses of a failing peer, the drop counts and the waiters for settled
// batches. Internal to the delivery engine (deliveryEngine.cpp is its one
// user); every member and step here runs under the engine's one lock, gMu.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pkg/orvCore/admission.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/deliveryEngine.h"

namespace sinks {

using Clock = std::chrono::steady_clock;

namespace deliveryinternal {

// One lock for the whole engine: it is taken once per batch (a thousand
// records or so), never per record, and it makes the choice of the next
// sink to serve and the accounting of every sink one consistent step.
extern orvcore::Mutex& gMu;
// A batch came, a pause ended early, a queue is closing.
extern std::condition_variable& gWork;
// A send or spool step ended: Close waits for the queue to drain.
extern std::condition_variable& gIdle;

inline constexpr std::chrono::seconds kReportEvery{60};
// While closing, a failing peer is tried again at least this often, so that
// one that comes back within the shutdown budget still gets the data.
inline constexpr std::chrono::seconds kClosingPause{1};
inline constexpr size_t kSpareBuffers = 2;
inline constexpr int kAdmissionHighPercent = 75;
inline constexpr int kAdmissionLowPercent = 50;

SpoolFactory& spoolFactory() ORV_REQUIRES(gMu);

struct Batch {
  BatchBuffer body;
  uint64_t records = 0;
  uint64_t seq = 0;  // submit order
  uint64_t attempts = 0;
  Clock::time_point firstFailure{};
};

}  // namespace deliveryinternal

using deliveryinternal::Batch;
using deliveryinternal::gIdle;
using deliveryinternal::gMu;
using deliveryinternal::gWork;
using deliveryinternal::kAdmissionHighPercent;
using deliveryinternal::kAdmissionLowPercent;
using deliveryinternal::kClosingPause;
using deliveryinternal::kReportEvery;
using deliveryinternal::kSpareBuffers;

struct DeliveryQueue::Impl {
  Options opts;
  SendFn send;
  std::unique_ptr<SpoolStore> spool;  // touched only by the thread that set spoolBusy
  Clock::time_point lastSpoolSync{};   // likewise

  std::deque<Batch> pending ORV_GUARDED_BY(gMu);
  uint64_t memBytes ORV_GUARDED_BY(gMu) = 0;  // pending and in flight
  uint64_t pendingRecords ORV_GUARDED_BY(gMu) = 0;
  int inFlight ORV_GUARDED_BY(gMu) = 0;
  uint64_t inFlightRecords ORV_GUARDED_BY(gMu) = 0;
  std::vector<BatchBuffer> spares ORV_GUARDED_BY(gMu);

  // The spool's contents as last seen, and whether a sender works on it.
  bool spoolBusy ORV_GUARDED_BY(gMu) = false;
  bool spoolFull ORV_GUARDED_BY(gMu) = false;
  uint64_t spoolBatches ORV_GUARDED_BY(gMu) = 0;
  uint64_t spoolRecords ORV_GUARDED_BY(gMu) = 0;
  uint64_t spoolBytesSeen ORV_GUARDED_BY(gMu) = 0;

  Clock::time_point nextAttempt ORV_GUARDED_BY(gMu){};
  orvcore::Duration pause ORV_GUARDED_BY(gMu){0};

  bool failing ORV_GUARDED_BY(gMu) = false;
  Clock::time_point failingSince ORV_GUARDED_BY(gMu){};
  Clock::time_point lastProgress ORV_GUARDED_BY(gMu){};
  Clock::time_point lastDelivery ORV_GUARDED_BY(gMu){};
  Clock::time_point lastSendEnd ORV_GUARDED_BY(gMu){};
  orvcore::Duration lastSendDuration ORV_GUARDED_BY(gMu){0};
  SendResult::Kind lastSendResult ORV_GUARDED_BY(gMu) = SendResult::kDelivered;
  uint64_t failedAttempts ORV_GUARDED_BY(gMu) = 0;
  std::string lastCause ORV_GUARDED_BY(gMu);
  Clock::time_point lastReport ORV_GUARDED_BY(gMu){};
  // Drops and refusals since the last entry about them.
  uint64_t unreportedDropped ORV_GUARDED_BY(gMu) = 0;
  uint64_t unreportedRefused ORV_GUARDED_BY(gMu) = 0;
  Clock::time_point lastDropReport ORV_GUARDED_BY(gMu){};
  bool dropReported ORV_GUARDED_BY(gMu) = false;

  uint64_t delivered ORV_GUARDED_BY(gMu) = 0;
  uint64_t dropped ORV_GUARDED_BY(gMu) = 0;
  uint64_t nextSeq ORV_GUARDED_BY(gMu) = 0;
  bool admissionBlocked ORV_GUARDED_BY(gMu) = false;

  // WhenSettled: callers waiting for every batch below their seq, in the
  // order they came (so in seq order); the lowest seq lost at shutdown.
  struct Waiter {
    uint64_t until;
    std::function<void(bool)> done;
  };
  std::deque<Waiter> waiters ORV_GUARDED_BY(gMu);
  uint64_t lostFloor ORV_GUARDED_BY(gMu) = std::numeric_limits<uint64_t>::max();
  // Seqs of batches being sent, and the lowest of a move to disk under way.
  std::vector<uint64_t> inFlightSeqs ORV_GUARDED_BY(gMu);
  uint64_t spillingFrom ORV_GUARDED_BY(gMu) = std::numeric_limits<uint64_t>::max();

  bool closing ORV_GUARDED_BY(gMu) = false;
  bool spillAll ORV_GUARDED_BY(gMu) = false;  // at Close's deadline, with a spool
  bool closed ORV_GUARDED_BY(gMu) = false;    // no further step starts

  bool hasSpool() const { return spool != nullptr; }

  void lost(uint64_t seq) ORV_REQUIRES(gMu) { lostFloor = std::min(lostFloor, seq); }

  // Every batch below this seq is settled: delivered, given up, or on disk.
  uint64_t settledBelow() const ORV_REQUIRES(gMu) {
    uint64_t low = pending.empty() ? nextSeq : pending.front().seq;
    for (uint64_t s : inFlightSeqs) low = std::min(low, s);
    return std::min(low, spillingFrom);
  }

  // Tells the waiters whose batches are all settled now. Once closed, with
  // everything submitted settled, a waiter for batches still to come hears
  // false: they will never come.
  void settle() ORV_REQUIRES(gMu) {
    if (waiters.empty()) return;
    const uint64_t below = settledBelow();
    const bool over = closed && below == nextSeq;
    while (!waiters.empty() && (waiters.front().until <= below || over)) {
      Waiter w = std::move(waiters.front());
      waiters.pop_front();
      w.done(w.until <= below && lostFloor >= w.until);
    }
  }

  void countDropped(const char* reason, uint64_t records) ORV_REQUIRES(gMu) {
    if (records == 0) return;
    dropped += records;
    orvcore::CountDropped(opts.name, reason, records);
  }

  void updateAdmission() ORV_REQUIRES(gMu) {
    const uint64_t max = std::max<uint64_t>(opts.bufferMaxBytes, 1);
    const bool high = memBytes * 100 >= max * kAdmissionHighPercent || spoolFull;
    const bool low = memBytes * 100 < max * kAdmissionLowPercent && !spoolFull;
    if (!admissionBlocked && high && !closed) {
      admissionBlocked = true;
      orvcore::SetAdmissionBlocked(opts.name, true);
    } else if (admissionBlocked && (low || closed)) {
      admissionBlocked = false;
      orvcore::SetAdmissionBlocked(opts.name, false);
    }
  }

  void keepSpare(BatchBuffer&& b) ORV_REQUIRES(gMu) {
    if (b.data && spares.size() < kSpareBuffers) {
      b.size = 0;
      spares.push_back(std::move(b));
    }
  }

  void reportDrops(Clock::time_point now) ORV_REQUIRES(gMu) {
    if (unreportedDropped == 0) return;
    if (dropReported && now - lastDropReport < kReportEvery) return;
    orvlogger::ComponentError(opts.name, "delivery buffer full (buffer_max_size", opts.bufferMaxBytes,
                              "bytes): dropped the oldest batches, records =", unreportedDropped);
    dropReported = true;
    lastDropReport = now;
    unreportedDropped = 0;
  }

  void dropOldestFor(uint64_t bytes) ORV_REQUIRES(gMu) {
    uint64_t records = 0;
    while (!pending.empty() && memBytes + bytes > opts.bufferMaxBytes) {
      Batch& b = pending.front();
      memBytes -= b.body.size;
      pendingRecords -= b.records;
      records += b.records;
      keepSpare(std::move(b.body));
      pending.pop_front();
    }
    if (records == 0) return;
    countDropped("buffer full", records);
    unreportedDropped += records;
    reportDrops(Clock::now());
    settle();
  }

  void submit(Batch&& b) ORV_REQUIRES(gMu) {
    if (closed || b.records == 0 || b.body.size == 0) {
      if (closed && b.records > 0) {
        countDropped("shutdown", b.records);
        lost(nextSeq++);
        settle();
      }
      keepSpare(std::move(b.body));
      return;
    }
    dropOldestFor(b.body.size);
    if (pending.empty() && inFlight == 0 && spoolBatches == 0) lastProgress = Clock::now();
    b.seq = nextSeq++;
    memBytes += b.body.size;
    pendingRecords += b.records;
    pending.push_back(std::move(b));
    updateAdmission();
  }

  // A batch that comes back goes to its place in submit order: several
  // sends of a sink may fail and come back in any order, and the spool and
  // an ordered peer must get them as they were submitted.
  void requeue(Batch&& b) ORV_REQUIRES(gMu) {
    pendingRecords += b.records;
    auto it = pending.begin();
    while (it != pending.end() && it->seq < b.seq) ++it;
    pending.insert(it, std::move(b));
  }

  // A send failed for a passing reason: pause, and tell the log once (then
  // once a minute).
  void failed(const SendResult& r, Clock::time_point now) ORV_REQUIRES(gMu) {
    ++failedAttempts;
    lastCause = r.cause;
    const auto& rt = opts.retry;
    if (pause.count() == 0) {
      pause = rt.initial;
    } else {
      const double next = static_cast<double>(pause.count()) * std::max(rt.base, 1.0);
      pause = next >= static_cast<double>(rt.max.count()) ? rt.max : orvcore::Duration(static_cast<int64_t>(next));
    }
    if (pause > rt.max) pause = rt.max;
    orvcore::Duration wait = std::max(pause, r.retryAfter);
    if (closing) wait = std::min<orvcore::Duration>(wait, kClosingPause);
    nextAttempt = now + wait;
    if (!failing) {
      failing = true;
      failingSince = now;
      lastReport = now;
      orvlogger::ComponentError(opts.name, r.cause);
    } else if (now - lastReport >= kReportEvery) {
      lastReport = now;
      orvlogger::ComponentError(opts.name, "delivery still failing:", pending.size() + spoolBatches, "batches (",
                                pendingRecords + inFlightRecords + spoolRecords, "records ) waiting,",
                                failedAttempts, "failed attempts, records dropped so far =", dropped,
                                "; last error:", lastCause);
    }
  }

  void sendEnded(Clock::time_point start, Clock::time_point end, SendResult::Kind kind) ORV_REQUIRES(gMu) {
    // Sends in flight at once may end out of order: the latest end counts.
    if (end < lastSendEnd) return;
    lastSendEnd = end;
    lastSendDuration = std::chrono::duration_cast<orvcore::Duration>(end - start);
    lastSendResult = kind;
  }

  void succeeded() ORV_REQUIRES(gMu) {
    lastProgress = lastDelivery = Clock::now();
    pause = orvcore::Duration(0);
    nextAttempt = Clock::time_point{};
    if (failing) {
      failing = false;
      orvlogger::ComponentInfo(opts.name, "delivering again after", failedAttempts, "failed attempts;",
                               pending.size() + spoolBatches, "batches (", pendingRecords + spoolRecords,
                               "records ) waiting");
      failedAttempts = 0;
    }
  }

  void refused(const SendResult& r, uint64_t records, Clock::time_point now) ORV_REQUIRES(gMu) {
    countDropped("refused by server", records);
    // A refusal is an answer: the peer is up.
    succeeded();
    unreportedRefused += records;
    if (!dropReported || now - lastDropReport >= kReportEvery) {
      orvlogger::ComponentError(opts.name, r.cause, "(batch refused by the server, not repeated; records =",
                                unreportedRefused, ")");
      dropReported = true;
      lastDropReport = now;
      unreportedRefused = 0;
    }
  }

  // Whether a batch that failed once more is given up.
  bool exhausted(const Batch& b, Clock::time_point now) const {
    const auto& rt = opts.retry;
    if (rt.maxAttempts > 0 && b.attempts >= rt.maxAttempts) return true;
    if (rt.maxTime.count() > 0 && b.firstFailure != Clock::time_point{} && now - b.firstFailure >= rt.maxTime)
      return true;
    return false;
  }
};

}  // namespace sinks
