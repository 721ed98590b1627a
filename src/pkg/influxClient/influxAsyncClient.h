#pragma once
// The asynchronous side of the InfluxDB v2 write client: points (complete
// lines of line protocol) are queued without waiting for the network, cut
// into batches by size and by flush interval, and sent by a few long-lived
// sender threads. A batch that fails is repeated after pauses that grow by
// the exponential base up to the longest pause, within the retry count and
// the longest total retry time, while the write-failed callback agrees.
//
// Nothing is lost silently. Batches wait in order: while the oldest one is
// being repeated, newer ones queue behind it. The waiting batches hold at
// most the retry buffer limit of points. While a failed batch waits for its
// repeat, the oldest waiting batch is dropped beyond that limit; while the
// server answers but takes batches more slowly than they come, WritePoint
// waits for room instead (the only case in which it waits). Every dropped
// batch (buffer full, retries or retry time used up, refused by the server
// or the callback, not sent before Close ended) is counted and reported
// with its size as one error value on the error queue. Close sends what is queued within its time limit and reports the
// rest the same way.
//
// Thread safety: WritePoint, Flush, Close and Stats may be called from any
// thread. The callback runs on a sender thread without any lock held.
// The token never appears in error texts.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <atomic>
#include <thread>
#include <vector>

#include "pkg/influxClient/influxClient.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace influxclient {

// Called with the batch's text, the number of repeats so far and the
// error; true asks for the batch to be repeated, false drops it.
using WriteFailedCallback = std::function<bool(const std::string& batch, unsigned retryAttempts, const orv::Error&)>;

struct AsyncSettings {
  std::string serverURL;  // "http://host:port"
  std::string token;      // empty: no "Authorization" header
  std::string org, bucket;
  std::string precision = "s";  // "precision" query parameter
  WriteOptions write;
  unsigned httpRequestTimeoutSec = 20;  // 0: no limit
  // The longest time Close spends sending what is queued when no shutdown
  // has begun; in a shutdown its deadline is the limit.
  std::chrono::milliseconds closeTimeout{10000};
  // Long-lived sender threads, each with a connection of its own. While a
  // batch waits for a repeat only one of them sends.
  unsigned senders = 2;
  // Called (under the writer's lock: keep it short, never call back) for
  // every dropped batch with its number of points and a short fixed reason.
  std::function<void(uint64_t points, std::string_view reason)> onDropped;
  // Capacity of the error queue; further errors are only counted.
  size_t errorQueueSize = 256;
};

struct AsyncStats {
  uint64_t pointsQueued = 0;
  uint64_t pointsSent = 0;
  uint64_t batchesSent = 0;
  uint64_t failedWrites = 0;  // requests that failed, repeats included
  uint64_t pointsDropped = 0;
  uint64_t batchesDropped = 0;
  uint64_t errorsNotQueued = 0;  // errors that found the error queue full
  uint64_t waits = 0;            // WritePoint calls that waited for room
};

class AsyncWriter {
 public:
  explicit AsyncWriter(AsyncSettings s);
  ~AsyncWriter();  // Close
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Queues one line (ending in a line feed); waits only as said above.
  // Ignored after Close.
  void WritePoint(std::string_view line);

  // Sends what is queued; returns when everything queued before the call
  // has been sent or dropped, or Close has begun.
  void Flush();

  // Install before the first point.
  void SetWriteFailedCallback(WriteFailedCallback cb);

  // One error value per dropped batch; closed by Close.
  const orvchan::ChanPtr<orv::Error>& Errors() const { return errors_; }

  // Stops taking points, sends what is queued within the close time limit,
  // drops and reports the rest, ends the sender threads and closes the error
  // queue. Idempotent.
  void Close();

  AsyncStats Stats() const;

  using Clock = std::chrono::steady_clock;
  struct Batch {
    std::string text;
    size_t points = 0;
    uint64_t seq = 0;
    unsigned attempts = 0;  // repeats so far
    Clock::time_point firstFailure, notBefore;
  };

 private:
  void run();
  void cutLocked() ORV_REQUIRES(mu_);
  bool doneUpToLocked(uint64_t seq) const ORV_REQUIRES(mu_);
  void enforceLimitLocked() ORV_REQUIRES(mu_);
  void dropLocked(Batch& b, std::string_view reason, const std::string& detail) ORV_REQUIRES(mu_);
  void report(std::string msg) ORV_REQUIRES(mu_);
  orv::Error post(void* curl, const std::string& body, bool& retryable);

  AsyncSettings s_;
  std::string writeURL_;
  orvchan::ChanPtr<orv::Error> errors_;

  mutable orv::Mutex mu_;
  std::condition_variable cv_;    // wakes the sender
  std::condition_variable done_;  // wakes Flush
  std::condition_variable room_;  // wakes a WritePoint waiting for room
  std::string pending_ ORV_GUARDED_BY(mu_);
  size_t pendingPoints_ ORV_GUARDED_BY(mu_) = 0;
  Clock::time_point pendingSince_ ORV_GUARDED_BY(mu_);
  std::deque<Batch> outbox_ ORV_GUARDED_BY(mu_);  // in sequence order
  size_t outboxPoints_ ORV_GUARDED_BY(mu_) = 0;
  uint64_t nextSeq_ ORV_GUARDED_BY(mu_) = 1;
  std::vector<uint64_t> inFlight_ ORV_GUARDED_BY(mu_);  // the batches being sent
  bool flushRequested_ ORV_GUARDED_BY(mu_) = false;
  // The oldest batch failed and waits for its repeat: then the waiting
  // batches are the retry buffer, and its limit drops the oldest; otherwise
  // a full queue makes WritePoint wait.
  bool retrying_ ORV_GUARDED_BY(mu_) = false;
  bool closing_ ORV_GUARDED_BY(mu_) = false;
  Clock::time_point closeDeadline_ ORV_GUARDED_BY(mu_);
  AsyncStats stats_ ORV_GUARDED_BY(mu_);
  WriteFailedCallback callback_;     // set before use

  std::atomic<int64_t> abortAtMs_{0};  // steady clock ms; 0 = none. Ends a request under way at Close.
  orv::Mutex closeMu_;
  bool closed_ ORV_GUARDED_BY(closeMu_) = false;
  std::vector<std::thread> senders_;
};

}  // namespace influxclient
