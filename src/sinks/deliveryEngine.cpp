#include "sinks/deliveryEngine.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>
#include <vector>

#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/admission.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvLogger/orvLogger.h"

namespace sinks {

using Clock = std::chrono::steady_clock;

namespace {

// One lock for the whole engine: it is taken once per batch (a thousand
// records or so), never per record, and it makes the choice of the next
// sink to serve and the accounting of every sink one consistent step.
// Never destroyed, like the sender threads that wait on them: a condition
// variable destroyed at exit while a sender waits on it would hang the exit.
orvcore::Mutex& gMu = *new orvcore::Mutex;
// A batch came, a pause ended early, a queue is closing.
std::condition_variable& gWork = *new std::condition_variable;
// A send or spool step ended: Close waits for the queue to drain.
std::condition_variable& gIdle = *new std::condition_variable;

constexpr std::chrono::seconds kReportEvery{60};
// While closing, a failing peer is tried again at least this often, so that
// one that comes back within the shutdown budget still gets the data.
constexpr std::chrono::seconds kClosingPause{1};
constexpr size_t kSpareBuffers = 2;
constexpr int kAdmissionHighPercent = 75;
constexpr int kAdmissionLowPercent = 50;

SpoolFactory& spoolFactory() ORV_REQUIRES(gMu) {
  static SpoolFactory f;
  return f;
}

struct Batch {
  BatchBuffer body;
  uint64_t records = 0;
  uint64_t seq = 0;  // submit order
  uint64_t attempts = 0;
  Clock::time_point firstFailure{};
};

}  // namespace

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

  // Tells the waiters whose batches are all settled now.
  void settle() ORV_REQUIRES(gMu) {
    if (waiters.empty()) return;
    const uint64_t below = settledBelow();
    while (!waiters.empty() && waiters.front().until <= below) {
      Waiter w = std::move(waiters.front());
      waiters.pop_front();
      w.done(lostFloor >= w.until);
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

namespace {

// The fixed sender threads, shared by all queues. Never destroyed: they
// live until the process ends (every queue is closed before that).
class Engine {
 public:
  static Engine& Get() {
    static Engine* e = new Engine();
    return *e;
  }

  void Add(const std::shared_ptr<DeliveryQueue::Impl>& q) ORV_REQUIRES(gMu) {
    queues_.push_back(q);
    if (threads_.empty()) {
      const int n = DeliverySenderThreads();
      for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
      for (auto& t : threads_) t.detach();
    }
  }
  template <typename F>
  void ForEach(F f) ORV_REQUIRES(gMu) {
    for (const auto& q : queues_) f(*q);
  }
  void Remove(const DeliveryQueue::Impl* q) ORV_REQUIRES(gMu) {
    queues_.erase(std::remove_if(queues_.begin(), queues_.end(), [q](const auto& p) { return p.get() == q; }),
                  queues_.end());
  }

 private:
  enum class Step { kNone, kSend, kSpoolSend, kSpill };

  // The next step for q at now, or kNone; *wake is lowered to when q may
  // have a step next.
  static Step stepFor(DeliveryQueue::Impl& q, Clock::time_point now, Clock::time_point* wake) ORV_REQUIRES(gMu) {
    if (q.closed) return Step::kNone;
    if (q.hasSpool() && !q.spoolBusy) {
      // Batches that cannot go out at once wait on disk, and newer ones
      // follow them there, so that the peer gets them in order.
      if (!q.pending.empty() && !q.spoolFull && (q.failing || q.spoolBatches > 0 || q.spillAll)) return Step::kSpill;
      if (q.spoolBatches > 0 && q.inFlight == 0 && !q.spillAll) {
        if (now >= q.nextAttempt) return Step::kSpoolSend;
        *wake = std::min(*wake, q.nextAttempt);
        return Step::kNone;
      }
    }
    if (q.pending.empty() || q.inFlight >= std::max(q.opts.maxInFlight, 1)) return Step::kNone;
    if (q.hasSpool() && (q.spoolBusy || (q.spoolBatches > 0 && !q.spoolFull))) return Step::kNone;
    // A failing peer gets one probe at a time.
    if (q.failing && q.inFlight > 0) return Step::kNone;
    if (now < q.nextAttempt) {
      *wake = std::min(*wake, q.nextAttempt);
      return Step::kNone;
    }
    return Step::kSend;
  }

  void run() {
    orvcore::UniqueLock lk(gMu);
    while (true) {
      const auto now = Clock::now();
      auto wake = Clock::time_point::max();
      std::shared_ptr<DeliveryQueue::Impl> q;
      Step step = Step::kNone;
      // Round robin over the queues, so that a busy sink does not starve the
      // others of senders.
      for (size_t k = 0; k < queues_.size() && step == Step::kNone; ++k) {
        auto& cand = queues_[(next_ + k) % queues_.size()];
        step = stepFor(*cand, now, &wake);
        if (step != Step::kNone) {
          q = cand;
          next_ = (next_ + k + 1) % queues_.size();
        }
      }
      if (step == Step::kNone) {
        if (wake == Clock::time_point::max()) gWork.wait(lk.native());
        else gWork.wait_until(lk.native(), wake);
        continue;
      }
      switch (step) {
        case Step::kSend: sendOne(*q); break;
        case Step::kSpoolSend: sendFromSpool(*q); break;
        case Step::kSpill: spill(*q); break;
        case Step::kNone: break;
      }
      gIdle.notify_all();
      // Another sender may have a step now (a pause ended, a probe passed).
      gWork.notify_one();
    }
  }

  // Runs with gMu held and lets go of it while it sends or writes.
  static void sendOne(DeliveryQueue::Impl& q) ORV_REQUIRES(gMu) {
    Batch b = std::move(q.pending.front());
    q.pending.pop_front();
    q.pendingRecords -= b.records;
    ++q.inFlight;
    q.inFlightRecords += b.records;
    q.inFlightSeqs.push_back(b.seq);
    gMu.unlock();
    const auto start = Clock::now();
    SendResult r = q.send(b.body.View(), b.records);
    const auto end = Clock::now();
    gMu.lock();
    --q.inFlight;
    q.inFlightRecords -= b.records;
    q.sendEnded(start, end, r.kind);
    q.inFlightSeqs.erase(std::find(q.inFlightSeqs.begin(), q.inFlightSeqs.end(), b.seq));
    const auto now = Clock::now();
    ++b.attempts;
    if (r.kind == SendResult::kRetry && b.firstFailure == Clock::time_point{}) b.firstFailure = now;
    if (r.kind == SendResult::kDelivered) {
      q.delivered += b.records;
      q.succeeded();
    } else if (r.kind == SendResult::kRefused) {
      q.refused(r, b.records, now);
    } else {
      q.failed(r, now);
      if (q.closed) {
        q.countDropped("shutdown", b.records);
        q.lost(b.seq);
      } else if (q.exhausted(b, now)) {
        q.countDropped("retries exhausted", b.records);
      } else {
        q.requeue(std::move(b));
        return;
      }
    }
    q.memBytes -= b.body.size;
    q.keepSpare(std::move(b.body));
    q.updateAdmission();
    q.settle();
  }

  // Runs with gMu held and lets go of it while it sends or writes.
  static void sendFromSpool(DeliveryQueue::Impl& q) ORV_REQUIRES(gMu) {
    q.spoolBusy = true;
    ++q.inFlight;
    gMu.unlock();
    std::string body;
    uint64_t records = 0;
    const bool have = q.spool->Front(body, records);
    const auto start = Clock::now();
    SendResult r = have ? q.send(body, records) : SendResult::Delivered();
    const auto end = Clock::now();
    const bool drop = have && r.kind != SendResult::kRetry;
    if (drop) q.spool->PopFront();
    const bool empty = q.spool->Empty();
    // The read position is made durable about once a second and when the
    // spool runs empty, so that a restart resends at most a second's worth
    // of batches; never on the closing thread.
    if (drop && (empty || Clock::now() - q.lastSpoolSync >= std::chrono::seconds(1))) {
      (void)q.spool->Sync();
      q.lastSpoolSync = Clock::now();
    }
    const uint64_t left = q.spool->Records();
    const uint64_t leftBytes = q.spool->Bytes();
    gMu.lock();
    q.spoolBytesSeen = leftBytes;
    --q.inFlight;
    q.spoolBusy = false;
    const auto now = Clock::now();
    q.spoolRecords = left;
    if (empty) q.spoolBatches = 0;
    else if (drop) q.spoolBatches = std::max<uint64_t>(1, q.spoolBatches - 1);
    if (!have) return;
    q.sendEnded(start, end, r.kind);
    if (r.kind == SendResult::kDelivered) {
      q.delivered += records;
      q.spoolFull = false;
      q.succeeded();
    } else if (r.kind == SendResult::kRefused) {
      q.spoolFull = false;
      q.refused(r, records, now);
    } else {
      q.failed(r, now);
    }
    q.updateAdmission();
  }

  // Moves the batches waiting in memory to the end of the spool.
  // Runs with gMu held and lets go of it while it sends or writes.
  static void spill(DeliveryQueue::Impl& q) ORV_REQUIRES(gMu) {
    q.spoolBusy = true;
    std::deque<Batch> out;
    out.swap(q.pending);
    const uint64_t records = q.pendingRecords;
    q.pendingRecords = 0;
    q.inFlightRecords += records;
    if (!out.empty()) q.spillingFrom = out.front().seq;
    gMu.unlock();
    size_t written = 0;
    orvcore::Error err;
    for (; written < out.size(); ++written) {
      if ((err = q.spool->Append(out[written].body.View(), out[written].records))) break;
    }
    if (!err) err = q.spool->Sync();
    q.lastSpoolSync = Clock::now();
    const uint64_t spooled = q.spool->Records();
    const uint64_t spooledBytes = q.spool->Bytes();
    gMu.lock();
    q.spoolBytesSeen = spooledBytes;
    q.spoolBusy = false;
    q.inFlightRecords -= records;
    q.spoolRecords = spooled;
    q.spoolBatches += written;
    for (size_t i = 0; i < written; ++i) {
      q.memBytes -= out[i].body.size;
      q.keepSpare(std::move(out[i].body));
    }
    if (err) {
      if (!q.spoolFull)
        orvlogger::ComponentError(q.opts.name, "spool full or not writable, batches wait in memory:", err);
      q.spoolFull = true;
      // What did not fit waits in memory, older than what came meanwhile.
      for (size_t i = written; i < out.size(); ++i) q.requeue(std::move(out[i]));
    }
    q.spillingFrom = std::numeric_limits<uint64_t>::max();
    q.updateAdmission();
    q.settle();
  }

  std::vector<std::shared_ptr<DeliveryQueue::Impl>> queues_ ORV_GUARDED_BY(gMu);
  size_t next_ ORV_GUARDED_BY(gMu) = 0;
  std::vector<std::thread> threads_ ORV_GUARDED_BY(gMu);
};

}  // namespace

SendResult::Kind SendResult::KindOfStatus(long status) {
  if (status >= 200 && status < 300) return kDelivered;
  if (status == 408 || status == 429 || status >= 500 || status < 200) return kRetry;
  return kRefused;
}

SendResult SendResult::OfAnswer(long status, std::string_view statusText, std::string_view body,
                                orvcore::Duration retryAfter) {
  switch (KindOfStatus(status)) {
    case kDelivered: return Delivered();
    case kRetry: return Retry(orvlogger::detail::List("Flush(): Application error:", statusText), retryAfter);
    case kRefused: break;
  }
  std::string cause = orvlogger::detail::List("Flush(): Application error:", statusText);
  if (!body.empty()) cause.append(1, ' ').append(body.substr(0, 200));
  return Refused(std::move(cause));
}

void SetSpoolFactory(SpoolFactory f) {
  orvcore::MutexLock lk(gMu);
  spoolFactory() = std::move(f);
}

int DeliverySenderThreads() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(8, std::max(2, cores / 2));
}

std::pair<std::unique_ptr<DeliveryQueue>, orvcore::Error> DeliveryQueue::Open(Options o, SendFn send) {
  auto impl = std::make_shared<Impl>();
  if (o.maxInFlight < 1) o.maxInFlight = 1;
  if (o.retry.initial.count() <= 0) o.retry.initial = std::chrono::milliseconds(100);
  if (o.retry.max < o.retry.initial) o.retry.max = o.retry.initial;
  impl->opts = std::move(o);
  impl->send = std::move(send);
  if (!impl->opts.spool.path.empty()) {
    SpoolFactory f;
    {
      orvcore::MutexLock lk(gMu);
      f = spoolFactory();
    }
    if (!f) return {nullptr, orvcore::Error("spool_path is set, but this build has no spool")};
    impl->opts.spool.component = impl->opts.name;
    auto [sp, err] = f(impl->opts.spool);
    if (err) return {nullptr, err};
    if (!sp) return {nullptr, orvcore::Error("cannot open the spool in " + impl->opts.spool.path)};
    impl->spool = std::move(sp);
  }
  orvcore::MutexLock lk(gMu);
  if (impl->spool && !impl->spool->Empty()) {
    impl->spoolRecords = impl->spool->Records();
    impl->spoolBytesSeen = impl->spool->Bytes();
    // The exact number of batches is the spool's business; one is enough to
    // make the senders start with it.
    impl->spoolBatches = 1;
    orvlogger::ComponentInfo(impl->opts.name, "spool holds", impl->spoolRecords,
                             "records from before, sending them first");
  }
  Engine::Get().Add(impl);
  gWork.notify_all();
  return {std::unique_ptr<DeliveryQueue>(new DeliveryQueue(impl)), orvcore::Error()};
}

DeliveryQueue::~DeliveryQueue() { Close(Clock::now()); }

void DeliveryQueue::Submit(BatchBuffer&& body, uint64_t records) {
  {
    orvcore::MutexLock lk(gMu);
    impl_->submit(Batch{std::move(body), records});
  }
  gWork.notify_one();
}

void DeliveryQueue::Submit(std::string_view body, uint64_t records) {
  BatchBuffer b;
  {
    orvcore::MutexLock lk(gMu);
    if (!impl_->spares.empty()) {
      b = std::move(impl_->spares.back());
      impl_->spares.pop_back();
    }
  }
  if (b.cap < body.size()) {
    b.data.reset(new char[body.size()]);
    b.cap = body.size();
  }
  if (!body.empty()) std::memcpy(b.data.get(), body.data(), body.size());
  b.size = body.size();
  Submit(std::move(b), records);
}

void DeliveryQueue::SubmitEncoded(lineprotocol::Encoder& encoder, uint64_t records) {
  BatchBuffer body;
  TakeSpare(body);
  encoder.SwapBuffer(body);
  Submit(std::move(body), records);
}

void DeliveryQueue::WhenSettled(std::function<void(bool)> done) {
  orvcore::MutexLock lk(gMu);
  Impl& q = *impl_;
  q.waiters.push_back({q.nextSeq, std::move(done)});
  q.settle();
}

void DeliveryQueue::TakeSpare(BatchBuffer& b) {
  orvcore::MutexLock lk(gMu);
  if (impl_->spares.empty()) return;
  b = std::move(impl_->spares.back());
  impl_->spares.pop_back();
}

void DeliveryQueue::CloseForSink() {
  const auto deadline = orvchan::ShuttingDown() ? orvchan::ShutdownDeadline()
                                                : orvchan::SteadyClock::now() + orvchan::kDefaultShutdownBudget;
  if (uint64_t lost = Close(deadline); lost > 0)
    orvlogger::ComponentError(impl_->opts.name, "Close():", "records not delivered:", lost);
}

uint64_t DeliveryQueue::Close(Clock::time_point deadline) {
  Impl& q = *impl_;
  orvcore::UniqueLock lk(gMu);
  if (q.closed) return q.dropped;
  q.closing = true;
  // A pause longer than what is left would send nothing more.
  if (q.nextAttempt > Clock::now() + kClosingPause) q.nextAttempt = Clock::now() + kClosingPause;
  gWork.notify_all();
  auto drained = [&q]() ORV_REQUIRES(gMu) {
    return q.pending.empty() && q.inFlight == 0 && !q.spoolBusy && (!q.hasSpool() || q.spoolBatches == 0);
  };
  gIdle.wait_until(lk.native(), deadline, drained);
  if (q.hasSpool() && !q.pending.empty()) {
    // What could not be sent goes to disk, for the next start.
    q.spillAll = true;
    q.spoolFull = false;
    gWork.notify_all();
    gIdle.wait(lk.native(), [&q]() ORV_REQUIRES(gMu) { return q.pending.empty() || (!q.spoolBusy && q.spoolFull); });
  }
  q.closed = true;
  q.countDropped("shutdown", q.pendingRecords);
  if (!q.pending.empty()) q.lost(q.pending.front().seq);
  for (auto& b : q.pending) q.memBytes -= b.body.size;
  q.pending.clear();
  q.pendingRecords = 0;
  // A send under way ends by its request time limit, or at the shutdown
  // deadline, which the HTTP client enforces; its batch is counted then.
  gIdle.wait(lk.native(), [&q]() ORV_REQUIRES(gMu) { return q.inFlight == 0 && !q.spoolBusy; });
  Engine::Get().Remove(&q);
  q.updateAdmission();
  q.settle();
  if (q.unreportedDropped > 0) {
    q.dropReported = false;
    q.reportDrops(Clock::now());
  }
  // The spool was synced by the sender that last wrote it: no spool call
  // is made on the caller's (the sink manager's) thread.
  return q.dropped;
}

namespace {
DeliveryQueue::Stats statsOf(const DeliveryQueue::Impl& q) ORV_REQUIRES(gMu) {
  DeliveryQueue::Stats s;
  s.batchesWaiting = q.pending.size() + static_cast<uint64_t>(q.inFlight) + q.spoolBatches;
  s.recordsWaiting = q.pendingRecords + q.inFlightRecords + q.spoolRecords;
  s.bytesInMemory = q.memBytes;
  s.recordsDelivered = q.delivered;
  s.recordsDropped = q.dropped;
  s.failedAttempts = q.failedAttempts;
  s.failing = q.failing;
  s.bufferMaxBytes = q.opts.bufferMaxBytes;
  s.spoolBytes = q.hasSpool() ? q.spoolBytesSeen : 0;
  s.failingSince = q.failingSince;
  s.lastProgress = q.lastProgress;
  s.lastDelivery = q.lastDelivery;
  s.lastSendEnd = q.lastSendEnd;
  s.lastSendDuration = q.lastSendDuration;
  s.lastSendResult = q.lastSendResult;
  if (q.failing) s.lastError = q.lastCause;
  return s;
}
}  // namespace

DeliveryQueue::Stats DeliveryQueue::GetStats() const {
  orvcore::MutexLock lk(gMu);
  return statsOf(*impl_);
}

std::vector<std::pair<std::string, DeliveryQueue::Stats>> DeliveryQueue::AllStats() {
  std::vector<std::pair<std::string, Stats>> out;
  orvcore::MutexLock lk(gMu);
  Engine::Get().ForEach([&out](const Impl& q) ORV_REQUIRES(gMu) { out.emplace_back(q.opts.name, statsOf(q)); });
  return out;
}

std::optional<uint64_t> ParseByteSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const size_t digits = i;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (i == digits) return std::nullopt;
  while (i < text.size() && text[i] == ' ') ++i;
  std::string_view unit = text.substr(i);
  while (!unit.empty() && unit.back() == ' ') unit.remove_suffix(1);
  struct U {
    std::string_view name;
    uint64_t mult;
  };
  static constexpr U units[] = {{"", 1},          {"B", 1},           {"KB", 1000},       {"MB", 1000000},
                                {"GB", 1000000000}, {"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30}};
  for (const auto& u : units) {
    if (unit == u.name) {
      if (v > std::numeric_limits<uint64_t>::max() / u.mult) return std::nullopt;
      return v * u.mult;
    }
  }
  return std::nullopt;
}

orvcore::Error ApplyDeliveryKeys(const DeliveryKeys& k, DeliveryQueue::Options& o) {
  auto bad = [](const char* key, const std::string& v) {
    return orvcore::Error(std::string("invalid size in '") + key + "': \"" + v + "\"");
  };
  auto b = ParseByteSize(k.buffer_max_size);
  if (!b || *b == 0) return bad("buffer_max_size", k.buffer_max_size);
  o.bufferMaxBytes = *b;
  auto s = ParseByteSize(k.spool_max_size);
  if (!s || *s == 0) return bad("spool_max_size", k.spool_max_size);
  o.spool.path = k.spool_path;
  o.spool.maxBytes = *s;
  return {};
}

}  // namespace sinks
