#pragma once
// The delivery engine of the network sinks: a sink hands it a finished batch
// (complete lines, each ending in a line feed) and goes on; the engine sends
// it on a fixed set of sender threads shared by all sinks, repeats what
// failed with a growing pause, and counts every record it gives up.
//
// Use:
//
//   DeliveryQueue::Options o;
//   o.name = name;                                  // the sink's display name
//   if (auto err = ApplyDeliveryKeys(config.delivery, o)) return err;   // "buffer_max_size", "spool_*"
//   o.maxInFlight = 1;                              // 1: batches arrive in order
//   auto [q, err] = DeliveryQueue::Open(o, [this](std::string_view body, uint64_t records) {
//     return sendOnce(body, records);               // on a sender thread; returns a SendResult
//   });
//   ...
//   q->Submit(std::move(buffer), records);          // never waits; the sink goes on
//   q->TakeSpare(buffer);                           // storage of a sent batch, for the next one
//   ...
//   uint64_t lost = q->Close(deadline);             // in Close: sends until the deadline
//   if (lost > 0) ComponentError(name, "Close():", "records not delivered:", lost);
//
// What the engine guarantees:
// - Submit never waits for the network. Each sink has a buffer of
//   "buffer_max_size" bytes (batches waiting or being sent). A batch that
//   does not fit drops the OLDEST batches waiting, counted as "buffer full":
//   the newest readings are what monitoring needs, old ones are already late,
//   and the receivers were told to refuse (admission, below) before it came
//   to that. A single batch larger than the whole buffer is still taken when
//   nothing else waits, so that it is not lost for its size alone.
// - A send that fails for a passing reason (no answer, 5xx, 408, 429) puts
//   the batch back at the front and the sink waits: the pause starts at
//   retry.initial and grows by retry.base up to retry.max; a "Retry-After"
//   of the server, if longer, is honoured. Only the optional per-sink limits
//   (retry.maxAttempts, retry.maxTime) give a batch up ("retries exhausted").
//   Another 4xx is not repeated: the batch is dropped as "refused by server".
// - maxInFlight 1: one send at a time, in submit order (a peer that needs
//   order: HTTP, NATS). More: several sends of the sink at once, for servers
//   that parse a request on one processor (InfluxDB, victoria-metrics); a
//   failure then stops new sends of that sink until its pause is over.
// - Log: a peer that starts failing gets one error entry with the sink's own
//   text of the cause, then at most one entry a minute with the counts so far
//   (batches and records waiting, failed attempts, records dropped), and one
//   info entry when it answers again.
// - Admission: above 75 % of the buffer (or with the spool full) the engine
//   closes admission for the sink (orvcore::SetAdmissionBlocked), below 50 % it
//   opens it again.
// - Every record given up is counted once, through orvcore::CountDropped under
//   the sink's name: "buffer full", "refused by server", "retries
//   exhausted", "shutdown".
// - Close(deadline) stops taking batches, lets the senders go on until the
//   deadline (requests in flight are ended there by the HTTP client once
//   shutdown has begun), then counts what is left as "shutdown" (or puts it
//   into the spool) and returns the number of records not delivered since
//   the queue was opened.
//
// Spool (optional, "spool_path"): a sink's batches that cannot be sent at
// once (the peer is failing) go to a directory on disk instead of waiting in
// memory; they are sent from there in order, before newer batches in memory,
// and what is left at Close goes there too, so that a restarted daemon sends
// it first. Spool calls happen on sender threads only (never on the sink
// manager's), serialised by the engine. The engine syncs the spool after
// every move of batches to disk, and after sends from it about once a
// second and when it runs empty. The store is any SpoolStore; Options
// carries a factory so that the disk implementation plugs in without the
// engine knowing it.
//
// Threading: Open, Submit, TakeSpare, Stats and Close may be called from any
// one thread of the sink (in practice the sink manager's worker); the send
// function runs on sender threads, up to maxInFlight at once for one sink.
// The sender threads (min(8, max(2, cores/2)) for the whole process) start
// with the first queue and live until the process ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/lineprotocol/encoder.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"

namespace sinks {

// The storage a batch lives in; the encoder's, handed over without a copy.
using BatchBuffer = lineprotocol::Encoder::Buffer;

// What one send of a batch came to, as the sink's send function tells it.
struct SendResult {
  enum Kind {
    kDelivered,  // the peer took it
    kRetry,      // a passing failure: no answer, 5xx, 408, 429; the batch waits and is sent again
    kRefused,    // the peer refused it for good (another 4xx): dropped, "refused by server"
  };
  Kind kind = kDelivered;
  // The sink's own log text of the failure ("Flush(): transport/tcp error: ..."),
  // written as the first entry of a failing peer and with refused batches.
  std::string cause;
  // The peer's "Retry-After", 0 when it gave none.
  orvcore::Duration retryAfter{0};

  static SendResult Delivered() { return {}; }
  static SendResult Retry(std::string cause, orvcore::Duration retryAfter = orvcore::Duration(0)) {
    return {kRetry, std::move(cause), retryAfter};
  }
  static SendResult Refused(std::string cause) { return {kRefused, std::move(cause), orvcore::Duration(0)}; }
  // For HTTP peers: the kind a status stands for (2xx delivered; 408, 429
  // and 5xx passing; other statuses refused).
  static Kind KindOfStatus(long status);
  // For HTTP peers: the outcome of an answer, with the sinks' texts
  // ("Flush(): Application error: <status text>", the body's start for a
  // refusal).
  static SendResult OfAnswer(long status, std::string_view statusText, std::string_view body,
                             orvcore::Duration retryAfter);
};

// Sends one batch; called on a sender thread. Must not keep body.
using SendFn = std::function<SendResult(std::string_view body, uint64_t records)>;

// The calls the engine makes of a disk spool. Not thread-safe; the engine
// serialises them per sink.
class SpoolStore {
 public:
  virtual ~SpoolStore() = default;
  virtual orvcore::Error Append(std::string_view body, uint64_t records) = 0;
  // The oldest batch; false when empty.
  virtual bool Front(std::string& body, uint64_t& records) = 0;
  virtual void PopFront() = 0;
  virtual uint64_t Bytes() const = 0;
  virtual uint64_t Records() const = 0;
  virtual bool Empty() const = 0;
  virtual orvcore::Error Sync() = 0;
};

struct SpoolOptions {
  std::string path;          // directory; empty: no spool
  uint64_t maxBytes = 0;
  std::string component;     // the sink's display name, for its log entries
};
// Opens the spool of a sink (called by Open, on the sink's constructor's
// thread, where reading the directory may take a moment).
using SpoolFactory = std::function<std::pair<std::unique_ptr<SpoolStore>, orvcore::Error>(const SpoolOptions&)>;
// The process-wide factory; set once at start (by the spool's own code).
// Without one, a configured "spool_path" fails the sink with a clear error.
void SetSpoolFactory(SpoolFactory f);

class DeliveryQueue {
 public:
  struct Retry {
    orvcore::Duration initial{std::chrono::seconds(1)};
    orvcore::Duration max{std::chrono::seconds(60)};
    double base = 2;
    // Per-batch limits; 0: none (a batch waits until it is sent, dropped
    // from a full buffer, or shutdown comes).
    uint64_t maxAttempts = 0;
    orvcore::Duration maxTime{0};  // since the batch's first failed attempt
  };
  struct Options {
    std::string name;  // the sink's display name: log component, drop counts, admission
    uint64_t bufferMaxBytes = 64ull << 20;
    int maxInFlight = 1;
    Retry retry;
    SpoolOptions spool;  // spool.path empty: no spool
  };

  struct Stats {
    uint64_t batchesWaiting = 0;  // in memory and in the spool, in flight included
    uint64_t recordsWaiting = 0;
    uint64_t bytesInMemory = 0;
    uint64_t recordsDelivered = 0;
    uint64_t recordsDropped = 0;  // all reasons
    uint64_t failedAttempts = 0;
    bool failing = false;
    // For status: the buffer's bound, the spool's share, since when the
    // sink fails, and its last progress (a delivery, or the moment records
    // began to wait in an idle queue): records waiting with no progress for
    // long mean a peer that takes connections but never answers.
    uint64_t bufferMaxBytes = 0;
    uint64_t spoolBytes = 0;
    std::chrono::steady_clock::time_point failingSince{};
    std::chrono::steady_clock::time_point lastProgress{};
    std::chrono::steady_clock::time_point lastDelivery{};  // {}: none yet
    // The last send that ended (from memory or the spool), whatever came
    // of it: when it ended, how long it took, and its outcome.
    std::chrono::steady_clock::time_point lastSendEnd{};  // {}: none yet
    orvcore::Duration lastSendDuration{0};
    SendResult::Kind lastSendResult = SendResult::kDelivered;
    std::string lastError;
  };

  // Fails only when the spool cannot be opened.
  static std::pair<std::unique_ptr<DeliveryQueue>, orvcore::Error> Open(Options o, SendFn send);

  ~DeliveryQueue();  // Close with the deadline now, unless closed
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Takes the batch (records: its number of lines). Never waits.
  void Submit(BatchBuffer&& body, uint64_t records);
  void Submit(std::string_view body, uint64_t records);
  // Gives the storage of a sent batch, if one is kept, for the next
  // batch; leaves b as it is otherwise.
  void TakeSpare(BatchBuffer& b);
  // Submit of the encoder's complete lines: they change hands without a
  // copy, and the encoder goes on in the storage of a sent batch.
  void SubmitEncoded(lineprotocol::Encoder& encoder, uint64_t records);

  // Sends until everything is delivered or the deadline, then gives up the
  // rest ("shutdown", or into the spool) and waits for the sends in flight.
  // Returns the records not delivered since Open (all reasons). Idempotent.
  uint64_t Close(std::chrono::steady_clock::time_point deadline);
  // A sink's Close: Close at the shutdown deadline, or a whole shutdown
  // budget from now when no shutdown has begun, and the error entry
  // "Close():", "records not delivered:", N under the sink's name when N > 0.
  void CloseForSink();

  // Calls done(true) once every batch submitted before this call has been
  // delivered, refused, given up and counted, or written to the spool;
  // done(false) once one of them was lost at shutdown instead (its
  // records are counted as "shutdown"). Right away when nothing is
  // waiting. A reader that acknowledges its own peer only then (the
  // JetStream receiver) never acknowledges records this sink still holds.
  // done runs on a sender thread or the caller's, under the engine's lock:
  // it must be short and must not call the engine.
  void WhenSettled(std::function<void(bool delivered)> done);

  Stats GetStats() const;
  // The stats of every queue open now, with its sink's name (status pages).
  static std::vector<std::pair<std::string, Stats>> AllStats();

  struct Impl;

 private:
  explicit DeliveryQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The number of sender threads shared by all sinks.
int DeliverySenderThreads();

// The common keys of the network sinks' entries.
struct DeliveryKeys {
  std::string buffer_max_size = "64MiB";
  std::string spool_path;
  std::string spool_max_size = "1GiB";
};
// Sets bufferMaxBytes and spool from the keys; an unreadable size fails
// with "invalid size in '%s': %q".
orvcore::Error ApplyDeliveryKeys(const DeliveryKeys& k, DeliveryQueue::Options& o);

// A size text: a whole number with an optional unit B, KB, MB, GB (powers
// of 1000) or KiB, MiB, GiB (powers of 1024); no unit means bytes. Blanks
// between number and unit are allowed; nothing else.
std::optional<uint64_t> ParseByteSize(std::string_view text);

}  // namespace sinks
