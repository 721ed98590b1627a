#pragma once
// Go-like channels and select, the only way data crosses between the
// daemon's threads.
//
// Chan<T> is a first-in first-out queue with a fixed capacity N >= 0. With
// N == 0 a send completes only while a receiver waits (a hand-over). Sends
// and receives block; TrySend/TryRecv never do; Close wakes every waiter:
// receivers drain what is buffered and then see "closed", senders fail.
// Select waits on several send and receive cases at once, picks fairly among
// those ready, and can have a default (TrySelect).
//
// Design. The buffer of a buffered channel is a bounded ring into which
// producers put values without a lock (many producers at once); values are
// taken out only under the channel's mutex, which also guards the queues of
// waiting operations and the closed flag. A waiting operation belongs to a
// Waiter, which may sit in the queues of several channels at once (a
// select); the first thread that claims the Waiter (an atomic
// compare-and-swap) completes it, the others drop its stale entries. A select
// locks all of its channels in address order, so testing readiness and
// queueing are one atomic step with respect to everything done under the
// locks; a producer that puts a value without the lock looks for waiting
// receivers afterwards, and a receiver looks at the ring again after it has
// queued itself, so neither side can miss the other.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/orvCore/threadAnnotations.h"

namespace orvchan {

class ChanBase;

// The lock of a channel. Its critical sections are a few dozen
// instructions, so an adaptive mutex that spins briefly before sleeping
// suits it better than a plain one.
class ORV_CAPABILITY("mutex") ChanMutex {
 public:
  ChanMutex() noexcept;
  ~ChanMutex();
  ChanMutex(const ChanMutex&) = delete;
  ChanMutex& operator=(const ChanMutex&) = delete;
  void lock() noexcept ORV_ACQUIRE();
  void unlock() noexcept ORV_RELEASE();

 private:
  pthread_mutex_t m_;
};

// std::lock_guard for ChanMutex.
class ORV_SCOPED_CAPABILITY ChanLock {
 public:
  explicit ChanLock(ChanMutex& m) noexcept ORV_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~ChanLock() ORV_RELEASE() { m_.unlock(); }
  ChanLock(const ChanLock&) = delete;
  ChanLock& operator=(const ChanLock&) = delete;

 private:
  ChanMutex& m_;
};

namespace detail {

// How a waiting operation ended.
enum Outcome : int { kDone = 0, kRetry = 1 };

// One thread waiting on one or more channel operations.
class Waiter {
 public:
  // Claim the waiter for completing one of its operations. Only one thread
  // ever succeeds.
  bool TryClaim() noexcept {
    int expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  }
  // Called by the claiming thread after the data transfer.
  void Complete(int caseIndex, Outcome outcome = kDone) noexcept;
  // Blocks until Complete was called; returns the case index.
  int Wait() noexcept;
  // Wait, but gives up at the deadline by claiming the waiter itself, so
  // that nobody completes it afterwards: returns -1 then.
  int WaitUntil(std::chrono::steady_clock::time_point deadline) noexcept;
  Outcome outcome() const noexcept { return outcome_; }

 private:
  std::atomic<int> state_{0};
  orvcore::Mutex m_;
  std::condition_variable cv_;
  int fired_ = -1;           // written before released_ is set
  Outcome outcome_ = kDone;  // written before released_ is set
  bool done_ ORV_GUARDED_BY(m_) = false;
  bool parked_ ORV_GUARDED_BY(m_) = false;
  // Set last by the completer, after it stopped touching the waiter, so the
  // waiter can spin on it and leave without taking m_.
  std::atomic<bool> released_{false};
};

// An entry in a channel's send or receive queue, owned by the waiting
// thread's stack frame.
struct WaitEntry {
  Waiter* waiter = nullptr;
  int caseIndex = 0;
  void* elem = nullptr;  // value to send, or slot to receive into
  bool* ok = nullptr;    // receive: true for a value, false when closed; send: false when closed
  WaitEntry* prev = nullptr;
  WaitEntry* next = nullptr;
  bool queued = false;
};

// A queue of waiting operations; changed only under the channel's mutex,
// its length readable without it.
class WaitQueue {
 public:
  void PushBack(WaitEntry* e) noexcept;
  WaitEntry* PopFront() noexcept;
  void Remove(WaitEntry* e) noexcept;
  bool Empty() const noexcept { return head_ == nullptr; }
  int Waiting() const noexcept { return n_.load(std::memory_order_seq_cst); }
  // Pops entries until one whose waiter can be claimed; nullptr if none.
  WaitEntry* PopClaimed() noexcept;

 private:
  WaitEntry* head_ = nullptr;
  WaitEntry* tail_ = nullptr;
  std::atomic<int> n_{0};
};

}  // namespace detail

// Type-erased channel core used by Select.
class ChanBase {
 public:
  virtual ~ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  void Close();
  bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  size_t Cap() const noexcept { return cap_; }
  // Buffered values (a snapshot).
  size_t Len() const noexcept;

 protected:
  explicit ChanBase(size_t cap) : cap_(cap) {}

  // Ring operations. RingPush may run without the lock, from many threads;
  // RingPop and RingReady only with mu_ held.
  virtual bool RingPush(void* src) noexcept = 0;
  virtual bool RingPop(void* dst) noexcept ORV_REQUIRES(mu_) = 0;
  virtual bool RingReady() const noexcept ORV_REQUIRES(mu_) = 0;
  virtual void MoveElem(void* dst, void* src) noexcept = 0;
  virtual void ResetElem(void* dst) noexcept = 0;

  // Non-blocking attempts with mu_ held. Return true when the operation
  // completed (a send to a closed channel completes with *ok = false).
  bool TrySendLocked(void* elem, bool* ok) ORV_REQUIRES(mu_);
  bool TryRecvLocked(void* elem, bool* ok) ORV_REQUIRES(mu_);
  // Hands buffered values to queued receivers (mu_ held).
  void FeedReceiversLocked() ORV_REQUIRES(mu_);
  // Lets queued senders put their values once enough room is free (mu_
  // held). A sender that waits for a full queue is woken when a quarter of
  // it is free again, not for every value taken: with a consumer slower than
  // its producer, a wake-up per value would cost more than the values.
  void AdmitSendersLocked() ORV_REQUIRES(mu_);
  // A put without the lock; false when the slow path must decide.
  bool FastSend(void* elem);
  // After n values were put without the lock: wakes a waiting receiver
  // unless a burst of this thread covers the channel.
  void AfterPut(size_t n);
  // Waits a little, without the lock, for the ring to change in the wanted
  // direction; true when another try looks worth it.
  bool SpinFor(bool wantRoom) const noexcept;

  bool BlockingSend(void* elem);
  bool BlockingRecv(void* elem);
  // Hands what was put during a burst to a receiver that waits meanwhile.
  void EndBurst();
  int TryOp(bool isSend, void* elem, bool* ok);

  size_t cap_;
  // The room a queued sender waits for (see AdmitSendersLocked): one slot
  // for small queues, where a sender may wait for a single value.
  size_t admitRoom_ = cap_ < 16 ? 1 : std::min<size_t>(cap_ / 4, 256);
  // Ring positions: values put and taken so far. enq_ moves without the
  // lock, deq_ only under it.
  // Each on a cache line of its own: producers and the consumer move them
  // independently.
  alignas(64) std::atomic<uint64_t> enq_{0};
  alignas(64) std::atomic<uint64_t> deq_{0};
  // The point where a sender that put a value without the lock and a
  // receiver that queued itself meet: a read-modify-write of one variable
  // per channel, so that either side sees what the other did before (and a
  // race detector can follow it, which it cannot with a fence).
  alignas(64) std::atomic<uint64_t> order_{0};
  void OrderPoint() noexcept { order_.fetch_add(1, std::memory_order_seq_cst); }
  alignas(64) char pad_[1] = {};
  std::atomic<bool> closed_{false};  // set under mu_
  mutable ChanMutex mu_;
  detail::WaitQueue recvq_ ORV_GUARDED_BY(mu_);
  detail::WaitQueue sendq_ ORV_GUARDED_BY(mu_);
  // Receivers queued, read without mu_ by the paths that put without it.
  // The analysis cannot tell the queue's atomic length from its guarded list.
  int RecvWaiting() const noexcept ORV_NO_THREAD_SAFETY_ANALYSIS { return recvq_.Waiting(); }

  friend class SelectCore;
  friend class SendBurst;
};

template <class T>
class Chan final : public ChanBase {
 public:
  // One slot more than the capacity: the sequence scheme cannot tell a full
  // ring of one slot from an empty one.
  explicit Chan(size_t cap) : ChanBase(cap), nslots_(cap == 0 ? 0 : cap + 1), slots_(nslots_) {
    for (size_t i = 0; i < nslots_; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }

  // Blocks until the value is taken or buffered. Returns false when the
  // channel is (or becomes) closed; the value is then dropped.
  bool Send(T v) { return BlockingSend(&v); }
  // Blocks until a value arrives; nullopt once the channel is closed and empty.
  std::optional<T> Recv() {
    T v{};
    if (BlockingRecv(&v)) return std::optional<T>(std::move(v));
    return std::nullopt;
  }
  // Receive into out; returns false (out reset) once closed and empty.
  bool Recv(T& out) { return BlockingRecv(&out); }

  // Never block. TrySend returns false when the value was neither taken nor
  // buffered, or the channel is closed.
  bool TrySend(T v) { return TrySendFrom(v); }
  // The same, but v is moved from only when it was taken: a value that was
  // not put stays with the caller.
  bool TrySendFrom(T& v) {
    bool ok = true;
    return TryOp(true, &v, &ok) == 1 && ok;
  }
  // Returns 1 with a value, 0 when nothing is ready, -1 when closed and empty.
  int TryRecv(T& out) {
    bool ok = true;
    int r = TryOp(false, &out, &ok);
    if (r == 0) return 0;
    return ok ? 1 : -1;
  }
  // Puts as many of the n values as there is room for, in order, without
  // blocking, and returns how many (those are moved from). The room for
  // them is claimed in one step, so producers that hand over batches do not
  // contend for the queue once per value. 0 when the channel is closed or
  // full.
  size_t TrySendMany(T* vals, size_t n) {
    if (n == 0 || closed_.load(std::memory_order_relaxed)) return 0;
    if (cap_ == 0) {
      // The value is moved only when a waiting receiver takes it.
      bool ok = true;
      return TryOp(true, &vals[0], &ok) == 1 && ok ? 1 : 0;
    }
    const size_t k = RingPushMany(vals, n);
    if (k > 0) AfterPut(k);
    return k;
  }
  // Takes up to max values that are ready, in order, under one lock: a
  // consumer that empties a busy queue pays one lock per batch instead of
  // one per value. Returns how many; 0 when none is ready (Closed() then
  // tells an ended channel).
  size_t TryRecvMany(T* out, size_t max) {
    if (max == 0) return 0;
    if (cap_ == 0) return TryRecv(out[0]) == 1 ? 1 : 0;
    ChanLock lk(mu_);
    size_t n = RingPopMany(out, max);
    if (n < max) {
      bool ok = true;
      // A value of a queued sender, taken directly when the ring is empty.
      if (TryRecvLocked(&out[n], &ok) && ok) ++n;
    }
    AdmitSendersLocked();
    return n;
  }

 private:
  // A slot per cache line, so that a producer filling one slot does not
  // disturb the consumer emptying the one before.
  struct alignas(64) Slot {
    std::atomic<uint64_t> seq{0};
    T value{};
  };

  // A bounded multi-producer ring (sequence numbers per slot): a producer
  // owns a slot once its compare-and-swap on enq_ succeeds and publishes the
  // value by advancing the slot's sequence.
  bool RingPush(void* src) noexcept override {
    if (cap_ == 0) return false;
    uint64_t pos = enq_.load(std::memory_order_relaxed);
    while (true) {
      if (pos - deq_.load(std::memory_order_acquire) >= cap_) return false;  // full
      Slot& s = slots_[pos % nslots_];
      uint64_t seq = s.seq.load(std::memory_order_acquire);
      auto dif = static_cast<int64_t>(seq - pos);
      if (dif == 0) {
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
          s.value = std::move(*static_cast<T*>(src));
          s.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;  // full
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
  }
  // Claims room for up to n values with one compare-and-swap and fills it.
  // Room counts as free once the consumer moved deq_ past it, which it does
  // after resetting the slot, so the claimed slots need no further check.
  size_t RingPushMany(T* vals, size_t n) noexcept {
    uint64_t pos = enq_.load(std::memory_order_relaxed);
    size_t k = 0;
    while (true) {
      const uint64_t used = pos - deq_.load(std::memory_order_acquire);
      if (used >= cap_) return 0;
      k = std::min<size_t>(n, cap_ - static_cast<size_t>(used));
      if (enq_.compare_exchange_weak(pos, pos + k, std::memory_order_seq_cst, std::memory_order_relaxed)) break;
    }
    for (size_t i = 0; i < k; ++i) {
      Slot& s = slots_[(pos + i) % nslots_];
      s.value = std::move(vals[i]);
      s.seq.store(pos + i + 1, std::memory_order_release);
    }
    return k;
  }
  bool RingPop(void* dst) noexcept override {
    if (cap_ == 0) return false;
    uint64_t pos = deq_.load(std::memory_order_relaxed);
    Slot& s = slots_[pos % nslots_];
    if (s.seq.load(std::memory_order_acquire) != pos + 1) return false;
    *static_cast<T*>(dst) = std::move(s.value);
    s.value = T{};
    s.seq.store(pos + nslots_, std::memory_order_release);
    deq_.store(pos + 1, std::memory_order_seq_cst);
    return true;
  }
  // RingPop for up to max values in a row, with one store of deq_ for all:
  // that store is a full barrier, and one per value would make the
  // consumer wait, value by value, for the producers' cache lines.
  size_t RingPopMany(T* out, size_t max) noexcept ORV_REQUIRES(mu_) {
    if (cap_ == 0) return 0;
    const uint64_t pos = deq_.load(std::memory_order_relaxed);
    size_t n = 0;
    for (; n < max; ++n) {
      Slot& s = slots_[(pos + n) % nslots_];
      if (s.seq.load(std::memory_order_acquire) != pos + n + 1) break;
      out[n] = std::move(s.value);
      s.value = T{};
      s.seq.store(pos + n + nslots_, std::memory_order_release);
    }
    if (n > 0) deq_.store(pos + n, std::memory_order_seq_cst);
    return n;
  }
  bool RingReady() const noexcept override {
    if (cap_ == 0) return false;
    uint64_t pos = deq_.load(std::memory_order_relaxed);
    return slots_[pos % nslots_].seq.load(std::memory_order_acquire) == pos + 1;
  }
  void MoveElem(void* dst, void* src) noexcept override {
    *static_cast<T*>(dst) = std::move(*static_cast<T*>(src));
  }
  void ResetElem(void* dst) noexcept override { *static_cast<T*>(dst) = T{}; }

  size_t nslots_;
  std::vector<Slot> slots_;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

// The values this thread has put into channels so far (sends that
// completed, through Send, TrySend or TrySendMany). The owner of a producer
// reads it before and after handing the producer a channel and so learns
// how many values the call put, without the producer counting them and
// without a shared counter: a collector's read is counted this way.
uint64_t SentByThisThread() noexcept;

template <class T>
ChanPtr<T> MakeChan(size_t cap) {
  return std::make_shared<Chan<T>>(cap);
}

// A burst of sends from one thread: while it lives, values this thread puts
// into the named channels wake no waiting receiver; the receiver is woken
// once when the burst ends, or earlier when a channel is full and the sender
// has to wait for room. Capacities stay as they are: a value is in the
// channel (and counted) as soon as Send returns. A producer that delivers
// many values at once (a collector's read) so costs one wake-up per burst
// instead of one per value. Bursts do not nest.
class SendBurst {
 public:
  SendBurst() { current_ = this; }
  template <class P, class... Q>
  explicit SendBurst(const P& first, const Q&... chans) {
    add(first.get());
    (add(chans.get()), ...);
    current_ = this;
  }
  ~SendBurst();
  SendBurst(const SendBurst&) = delete;
  SendBurst& operator=(const SendBurst&) = delete;

  // Adds a channel after construction (for a list of outputs).
  void add(ChanBase* ch) {
    if (ch && n_ < kMax) chans_[n_++] = ch;
  }
  // The burst of this thread that covers ch, if any.
  static bool Defers(const ChanBase* ch) noexcept {
    SendBurst* b = current_;
    if (!b) return false;
    for (int i = 0; i < b->n_; ++i)
      if (b->chans_[i] == ch) return true;
    return false;
  }

 private:
  static constexpr int kMax = 4;
  ChanBase* chans_[kMax] = {};
  int n_ = 0;
  static thread_local SendBurst* current_;
};

// Select cases. A receive case writes the value into the given variable and
// sets ok (false when the channel is closed). A send case moves its value in
// when chosen and sets ok (false when the channel is closed).
struct SelectCase {
  ChanBase* ch = nullptr;
  bool isSend = false;
  void* elem = nullptr;
  bool* ok = nullptr;
};

template <class T>
SelectCase RecvCase(Chan<T>& ch, T& out, bool& ok) {
  return SelectCase{&ch, false, &out, &ok};
}
template <class T>
SelectCase RecvCase(const ChanPtr<T>& ch, T& out, bool& ok) {
  return SelectCase{ch.get(), false, &out, &ok};
}
// A send case: value must stay alive until the select returns.
template <class T>
SelectCase SendCase(Chan<T>& ch, T& value, bool& ok) {
  return SelectCase{&ch, true, &value, &ok};
}
template <class T>
SelectCase SendCase(const ChanPtr<T>& ch, T& value, bool& ok) {
  return SelectCase{ch.get(), true, &value, &ok};
}

class SelectCore {
 public:
  // Both lock a set of channels known only at run time (in address order),
  // which the analysis cannot follow.
  // Blocks until one case completes; returns its index (-1 without channels).
  static int Select(SelectCase* cases, int n) ORV_NO_THREAD_SAFETY_ANALYSIS;
  // Select that gives up at the deadline: returns kSelectTimeout then.
  static int SelectUntil(SelectCase* cases, int n, std::chrono::steady_clock::time_point deadline)
      ORV_NO_THREAD_SAFETY_ANALYSIS;
  // Returns the index of a ready case that it completed, or -1 (the default).
  static int TrySelect(SelectCase* cases, int n) ORV_NO_THREAD_SAFETY_ANALYSIS;
};

// Blocking select over the cases; a case with a null channel never fires.
template <class... C>
int Select(C... cs) {
  SelectCase arr[] = {cs...};
  return SelectCore::Select(arr, static_cast<int>(sizeof...(C)));
}
// What SelectUntil returns when the deadline came first.
constexpr int kSelectTimeout = -2;
// Select that waits at most until deadline (time_point::max(): no limit).
template <class... C>
int SelectUntil(std::chrono::steady_clock::time_point deadline, C... cs) {
  SelectCase arr[] = {cs...};
  return SelectCore::SelectUntil(arr, static_cast<int>(sizeof...(C)), deadline);
}
// Select with a default: -1 when no case is ready.
template <class... C>
int TrySelect(C... cs) {
  SelectCase arr[] = {cs...};
  return SelectCore::TrySelect(arr, static_cast<int>(sizeof...(C)));
}

}  // namespace orvchan
