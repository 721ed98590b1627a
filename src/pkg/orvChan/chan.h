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
// Design: every channel has one mutex guarding its buffer and two queues of
// waiting operations. A waiting operation belongs to a Waiter, which may sit
// in the queues of several channels at once (a select); the first thread that
// claims the Waiter (an atomic compare-and-swap) completes it, the others drop
// its stale entries. A select locks all of its channels in address order, so
// testing readiness and queueing are one atomic step.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvchan {

class ChanBase;

namespace detail {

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
  void Complete(int caseIndex) noexcept;
  // Blocks until Complete was called; returns the case index.
  int Wait() noexcept;

 private:
  std::atomic<int> state_{0};
  std::mutex m_;
  std::condition_variable cv_;
  int fired_ = -1;  // guarded by m_
  bool done_ = false;  // guarded by m_
  bool parked_ = false;  // guarded by m_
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

class WaitQueue {
 public:
  void PushBack(WaitEntry* e) noexcept;
  WaitEntry* PopFront() noexcept;
  void Remove(WaitEntry* e) noexcept;
  bool Empty() const noexcept { return head_ == nullptr; }
  // Pops entries until one whose waiter can be claimed; nullptr if none.
  WaitEntry* PopClaimed() noexcept;

 private:
  WaitEntry* head_ = nullptr;
  WaitEntry* tail_ = nullptr;
};

}  // namespace detail

// Type-erased channel core used by Select.
class ChanBase {
 public:
  virtual ~ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  void Close();
  bool Closed() const;
  size_t Cap() const noexcept { return cap_; }
  size_t Len() const;

 protected:
  explicit ChanBase(size_t cap) : cap_(cap) {}

  // Buffer operations, called with mu_ held.
  virtual void BufPushFrom(void* src) = 0;
  virtual void BufPopInto(void* dst) = 0;
  virtual void MoveElem(void* dst, void* src) = 0;
  virtual void ResetElem(void* dst) = 0;

  // Non-blocking attempts with mu_ held. Return true when the operation
  // completed (a send to a closed channel completes with *ok = false).
  bool TrySendLocked(void* elem, bool* ok);
  bool TryRecvLocked(void* elem, bool* ok);

  bool BlockingSend(void* elem);
  bool BlockingRecv(void* elem);
  int TryOp(bool isSend, void* elem, bool* ok);

  size_t cap_;
  size_t count_ = 0;  // buffered elements, guarded by mu_
  bool closed_ = false;  // guarded by mu_
  mutable std::mutex mu_;
  detail::WaitQueue recvq_;  // guarded by mu_
  detail::WaitQueue sendq_;  // guarded by mu_

  friend class SelectCore;
};

template <class T>
class Chan final : public ChanBase {
 public:
  explicit Chan(size_t cap) : ChanBase(cap), buf_(cap) {}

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
  bool TrySend(T v) {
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

 private:
  void BufPushFrom(void* src) override {
    buf_[(head_ + count_) % cap_] = std::move(*static_cast<T*>(src));
    ++count_;
  }
  void BufPopInto(void* dst) override {
    *static_cast<T*>(dst) = std::move(buf_[head_]);
    buf_[head_] = T{};
    head_ = (head_ + 1) % cap_;
    --count_;
  }
  void MoveElem(void* dst, void* src) override { *static_cast<T*>(dst) = std::move(*static_cast<T*>(src)); }
  void ResetElem(void* dst) override { *static_cast<T*>(dst) = T{}; }

  std::vector<T> buf_;  // ring, guarded by mu_
  size_t head_ = 0;     // guarded by mu_
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(size_t cap) {
  return std::make_shared<Chan<T>>(cap);
}

// Select cases. A receive case writes the value into the given variable and
// sets ok (false when the channel is closed). A send case moves its value in
// when chosen.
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
  // Blocks until one case completes; returns its index.
  static int Select(SelectCase* cases, int n);
  // Returns the index of a ready case that it completed, or -1 (the default).
  static int TrySelect(SelectCase* cases, int n);
};

// Blocking select over the cases; a case with a null channel never fires.
template <class... C>
int Select(C... cs) {
  SelectCase arr[] = {cs...};
  return SelectCore::Select(arr, static_cast<int>(sizeof...(C)));
}
// Select with a default: -1 when no case is ready.
template <class... C>
int TrySelect(C... cs) {
  SelectCase arr[] = {cs...};
  return SelectCore::TrySelect(arr, static_cast<int>(sizeof...(C)));
}

}  // namespace orvchan
