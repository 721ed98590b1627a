#include "pkg/orvChan/chan.h"

#include <algorithm>
#include <thread>

#include "pkg/orvCore/cpuHints.h"

namespace orvchan {

ChanMutex::ChanMutex() noexcept {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m_, &a);
  pthread_mutexattr_destroy(&a);
}
ChanMutex::~ChanMutex() { pthread_mutex_destroy(&m_); }
void ChanMutex::lock() noexcept { pthread_mutex_lock(&m_); }
void ChanMutex::unlock() noexcept { pthread_mutex_unlock(&m_); }

namespace detail {

void Waiter::Complete(int caseIndex, Outcome outcome) noexcept {
  fired_ = caseIndex;
  outcome_ = outcome;
  {
    orvcore::MutexLock lk(m_);
    done_ = true;
    if (parked_) cv_.notify_one();
  }
  released_.store(true, std::memory_order_release);
}

int Waiter::Wait() noexcept {
  // A short spin catches the common case of a partner that is already at
  // work, without a sleep and wake-up through the kernel.
  for (int i = 0; i < 100; ++i) {
    if (released_.load(std::memory_order_acquire)) return fired_;
    orvcore::CpuRelax();
  }
  {
    orvcore::UniqueLock lk(m_);
    parked_ = true;
    cv_.wait(lk.native(), [this]() ORV_REQUIRES(m_) { return done_; });
  }
  // The completer sets released_ right after leaving m_; wait for it so that
  // this waiter is not destroyed while the completer still touches it.
  while (!released_.load(std::memory_order_acquire)) std::this_thread::yield();
  return fired_;
}

int Waiter::WaitUntil(std::chrono::steady_clock::time_point deadline) noexcept {
  if (deadline == std::chrono::steady_clock::time_point::max()) return Wait();
  for (int i = 0; i < 100; ++i) {
    if (released_.load(std::memory_order_acquire)) return fired_;
    orvcore::CpuRelax();
  }
  {
    orvcore::UniqueLock lk(m_);
    parked_ = true;
    if (!cv_.wait_until(lk.native(), deadline, [this]() ORV_REQUIRES(m_) { return done_; })) {
      // Claimed by this thread: no partner will complete it any more.
      if (TryClaim()) return -1;
      // A partner claimed it just now and completes it.
      cv_.wait(lk.native(), [this]() ORV_REQUIRES(m_) { return done_; });
    }
  }
  while (!released_.load(std::memory_order_acquire)) std::this_thread::yield();
  return fired_;
}

void WaitQueue::PushBack(WaitEntry* e) noexcept {
  e->prev = tail_;
  e->next = nullptr;
  if (tail_) tail_->next = e;
  else head_ = e;
  tail_ = e;
  e->queued = true;
  n_.fetch_add(1, std::memory_order_seq_cst);
}

WaitEntry* WaitQueue::PopFront() noexcept {
  WaitEntry* e = head_;
  if (!e) return nullptr;
  Remove(e);
  return e;
}

void WaitQueue::Remove(WaitEntry* e) noexcept {
  if (!e->queued) return;
  if (e->prev) e->prev->next = e->next;
  else head_ = e->next;
  if (e->next) e->next->prev = e->prev;
  else tail_ = e->prev;
  e->prev = e->next = nullptr;
  e->queued = false;
  n_.fetch_sub(1, std::memory_order_seq_cst);
}

WaitEntry* WaitQueue::PopClaimed() noexcept {
  while (WaitEntry* e = PopFront()) {
    if (e->waiter->TryClaim()) return e;
    // A waiter already claimed through another channel: a stale entry.
  }
  return nullptr;
}

}  // namespace detail

namespace {

uint32_t fastRandom() noexcept {
  thread_local uint32_t x = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&x) >> 4) | 1U;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

constexpr int kSpinRounds = 64;
// A sender that finds the queue full spins only briefly: it is let in
// when a quarter of the queue is free again (AdmitSendersLocked), so a
// long spin would mostly burn the time the consumer needs.
constexpr int kSendSpinRounds = 32;

}  // namespace

size_t ChanBase::Len() const noexcept {
  uint64_t d = deq_.load(std::memory_order_acquire);
  uint64_t e = enq_.load(std::memory_order_acquire);
  return e > d ? static_cast<size_t>(e - d) : 0;
}

void ChanBase::FeedReceiversLocked() {
  while (recvq_.Waiting() > 0 && RingReady()) {
    detail::WaitEntry* r = recvq_.PopClaimed();
    if (!r) return;
    RingPop(r->elem);
    *r->ok = true;
    r->waiter->Complete(r->caseIndex);
  }
}

bool ChanBase::TrySendLocked(void* elem, bool* ok) {
  if (closed_.load(std::memory_order_relaxed)) {
    *ok = false;
    return true;
  }
  if (recvq_.Waiting() > 0) {
    // Values put without the lock go first, in order; a direct hand-over
    // is only right when none is still on its way into the ring.
    FeedReceiversLocked();
    if (enq_.load(std::memory_order_seq_cst) == deq_.load(std::memory_order_relaxed)) {
      if (detail::WaitEntry* r = recvq_.PopClaimed()) {
        MoveElem(r->elem, elem);
        *r->ok = true;
        r->waiter->Complete(r->caseIndex);
        *ok = true;
        return true;
      }
    }
  }
  if (RingPush(elem)) {
    *ok = true;
    if (recvq_.Waiting() > 0) FeedReceiversLocked();
    return true;
  }
  return false;
}

void ChanBase::AdmitSendersLocked() {
  auto room = [this] { return cap_ - std::min(cap_, Len()); };
  if (sendq_.Waiting() == 0 || room() < admitRoom_) return;
  // Once senders are let in, every one that finds a slot is: they then put
  // the rest of their batches side by side, instead of one after the other
  // each behind the wake-up of the one before.
  while (sendq_.Waiting() > 0 && room() > 0) {
    detail::WaitEntry* s = sendq_.PopClaimed();
    if (!s) return;
    // A sender waiting for room moves its value into a freed slot; when
    // puts without the lock took the room first, the sender tries again.
    bool pushed = RingPush(s->elem);
    if (pushed) *s->ok = true;
    s->waiter->Complete(s->caseIndex, pushed ? detail::kDone : detail::kRetry);
    if (!pushed) return;
  }
}

bool ChanBase::TryRecvLocked(void* elem, bool* ok) {
  if (RingPop(elem)) {
    *ok = true;
    AdmitSendersLocked();
    return true;
  }
  // Take a queued sender's value directly only when no put is under way:
  // a slot reserved but not yet filled holds an earlier value, maybe of
  // that very sender.
  if (enq_.load(std::memory_order_seq_cst) == deq_.load(std::memory_order_relaxed)) {
    if (detail::WaitEntry* s = sendq_.PopClaimed()) {
      MoveElem(elem, s->elem);
      *s->ok = true;
      s->waiter->Complete(s->caseIndex);
      *ok = true;
      return true;
    }
    if (closed_.load(std::memory_order_relaxed)) {
      ResetElem(elem);
      *ok = false;
      return true;
    }
  }
  return false;
}

thread_local SendBurst* SendBurst::current_ = nullptr;

namespace {
thread_local uint64_t tSent = 0;
}  // namespace

uint64_t SentByThisThread() noexcept { return tSent; }

SendBurst::~SendBurst() {
  current_ = nullptr;
  for (int i = 0; i < n_; ++i) chans_[i]->EndBurst();
}

void ChanBase::EndBurst() {
  OrderPoint();
  if (RecvWaiting() == 0) return;
  ChanLock lk(mu_);
  FeedReceiversLocked();
}

bool ChanBase::FastSend(void* elem) {
  if (closed_.load(std::memory_order_relaxed)) return false;
  if (cap_ > 0 && SendBurst::Defers(this)) {
    // The receiver is woken when the burst ends (EndBurst), or by the slow
    // path once the ring is full.
    return RingPush(elem);
  }
  if (RecvWaiting() != 0) return false;
  if (!RingPush(elem)) return false;
  // Pairs with the ordering point a receiver passes after queueing itself:
  // either it sees this value, or this thread sees it waiting.
  OrderPoint();
  if (RecvWaiting() != 0) {
    ChanLock lk(mu_);
    FeedReceiversLocked();
  }
  return true;
}

void ChanBase::AfterPut(size_t n) {
  tSent += n;
  if (SendBurst::Defers(this)) return;
  // Pairs with the ordering point a receiver passes after queueing itself.
  OrderPoint();
  if (RecvWaiting() != 0) {
    ChanLock lk(mu_);
    FeedReceiversLocked();
  }
}

bool ChanBase::SpinFor(bool wantRoom) const noexcept {
  for (int round = 0; round < kSpinRounds; ++round) {
    if (closed_.load(std::memory_order_relaxed)) return true;
    size_t len = Len();
    if (wantRoom ? len < cap_ : len > 0) return true;
    for (int i = 0; i < 8; ++i) orvcore::CpuRelax();
    if ((round & 7) == 7) std::this_thread::yield();
  }
  return false;
}

bool ChanBase::BlockingSend(void* elem) {
  bool ok = true;
  if (cap_ > 0) {
    // A full buffer usually has room again within microseconds: spin a
    // little before queueing and sleeping.
    for (int round = 0; round < kSendSpinRounds; ++round) {
      if (FastSend(elem)) {
        ++tSent;
        return true;
      }
      if (closed_.load(std::memory_order_relaxed) || RecvWaiting() != 0) break;
      if (Len() >= cap_) {
        for (int i = 0; i < 8; ++i) orvcore::CpuRelax();
        if ((round & 7) == 7) std::this_thread::yield();
      }
    }
  }
  while (true) {
    detail::Waiter w;
    detail::WaitEntry e;
    {
      ChanLock lk(mu_);
      if (TrySendLocked(elem, &ok)) {
        tSent += ok ? 1 : 0;
        return ok;
      }
      e.waiter = &w;
      e.elem = elem;
      e.ok = &ok;
      sendq_.PushBack(&e);
    }
    // Only this queue holds the entry, and the claimer popped it.
    w.Wait();
    if (w.outcome() != detail::kRetry) {
      tSent += ok ? 1 : 0;
      return ok;
    }
  }
}

bool ChanBase::BlockingRecv(void* elem) {
  bool ok = true;
  if (cap_ > 0) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      {
        ChanLock lk(mu_);
        if (TryRecvLocked(elem, &ok)) return ok;
      }
      if (!SpinFor(false)) break;
    }
  }
  detail::Waiter w;
  detail::WaitEntry e;
  {
    ChanLock lk(mu_);
    if (TryRecvLocked(elem, &ok)) return ok;
    e.waiter = &w;
    e.elem = elem;
    e.ok = &ok;
    recvq_.PushBack(&e);
    OrderPoint();
    // A value put without the lock before this thread was queued.
    if (RingPop(elem)) {
      recvq_.Remove(&e);
      return true;
    }
  }
  w.Wait();
  return ok;
}

int ChanBase::TryOp(bool isSend, void* elem, bool* ok) {
  if (isSend && cap_ > 0 && FastSend(elem)) {
    *ok = true;
    ++tSent;
    return 1;
  }
  ChanLock lk(mu_);
  bool done = isSend ? TrySendLocked(elem, ok) : TryRecvLocked(elem, ok);
  if (isSend && done && *ok) ++tSent;
  return done ? 1 : 0;
}

void ChanBase::Close() {
  ChanLock lk(mu_);
  if (closed_.load(std::memory_order_relaxed)) return;
  closed_.store(true, std::memory_order_seq_cst);
  // Buffered values still reach receivers that are already waiting.
  FeedReceiversLocked();
  while (detail::WaitEntry* r = recvq_.PopClaimed()) {
    ResetElem(r->elem);
    *r->ok = false;
    r->waiter->Complete(r->caseIndex);
  }
  while (detail::WaitEntry* s = sendq_.PopClaimed()) {
    *s->ok = false;
    s->waiter->Complete(s->caseIndex);
  }
}

namespace {

// The distinct channels of a select, sorted by address: the lock order.
struct LockSet {
  ChanBase* chans[16];
  std::vector<ChanBase*> more;
  ChanBase** list = chans;
  int n = 0;

  LockSet(SelectCase* cases, int count) {
    if (count > 16) {
      more.resize(static_cast<size_t>(count));
      list = more.data();
    }
    for (int i = 0; i < count; ++i)
      if (cases[i].ch) list[n++] = cases[i].ch;
    std::sort(list, list + n);
    n = static_cast<int>(std::unique(list, list + n) - list);
  }
};

}  // namespace


int SelectCore::TrySelect(SelectCase* cases, int n) {
  if (n <= 0) return -1;
  LockSet ls(cases, n);
  for (int i = 0; i < ls.n; ++i) ls.list[i]->mu_.lock();
  int start = static_cast<int>(fastRandom() % static_cast<uint32_t>(n));
  int chosen = -1;
  for (int k = 0; k < n && chosen < 0; ++k) {
    int i = (start + k) % n;
    SelectCase& c = cases[i];
    if (!c.ch) continue;
    bool done = c.isSend ? c.ch->TrySendLocked(c.elem, c.ok) : c.ch->TryRecvLocked(c.elem, c.ok);
    if (done) chosen = i;
  }
  for (int i = ls.n - 1; i >= 0; --i) ls.list[i]->mu_.unlock();
  return chosen;
}

int SelectCore::Select(SelectCase* cases, int n) {
  return SelectUntil(cases, n, std::chrono::steady_clock::time_point::max());
}

int SelectCore::SelectUntil(SelectCase* cases, int n, std::chrono::steady_clock::time_point deadline) {
  if (n <= 0) return -1;
  LockSet ls(cases, n);
  if (ls.n == 0) return -1;
  detail::WaitEntry small[8];
  std::vector<detail::WaitEntry> big;
  detail::WaitEntry* entries = small;
  if (n > 8) {
    big.resize(static_cast<size_t>(n));
    entries = big.data();
  }
  while (true) {
    for (int i = 0; i < ls.n; ++i) ls.list[i]->mu_.lock();
    int start = static_cast<int>(fastRandom() % static_cast<uint32_t>(n));
    for (int k = 0; k < n; ++k) {
      int i = (start + k) % n;
      SelectCase& c = cases[i];
      if (!c.ch) continue;
      bool done = c.isSend ? c.ch->TrySendLocked(c.elem, c.ok) : c.ch->TryRecvLocked(c.elem, c.ok);
      if (done) {
        for (int j = ls.n - 1; j >= 0; --j) ls.list[j]->mu_.unlock();
        return i;
      }
    }
    // Nothing ready: queue one entry per case, all under the locks.
    detail::Waiter w;
    for (int i = 0; i < n; ++i) {
      SelectCase& c = cases[i];
      entries[i] = detail::WaitEntry{};
      if (!c.ch) continue;
      detail::WaitEntry& e = entries[i];
      e.waiter = &w;
      e.caseIndex = i;
      e.elem = c.elem;
      e.ok = c.ok;
      if (c.isSend) c.ch->sendq_.PushBack(&e);
      else c.ch->recvq_.PushBack(&e);
    }
    for (int j = 0; j < ls.n; ++j) ls.list[j]->OrderPoint();
    // Values put without a lock before the entries were queued: take one,
    // unless another thread claimed this select meanwhile.
    int self = -1;
    for (int k = 0; k < n && self < 0; ++k) {
      int i = (start + k) % n;
      SelectCase& c = cases[i];
      if (!c.ch || c.isSend || !c.ch->RingReady()) continue;
      if (!w.TryClaim()) break;
      c.ch->RingPop(c.elem);
      *c.ok = true;
      self = i;
    }
    for (int j = ls.n - 1; j >= 0; --j) ls.list[j]->mu_.unlock();

    int fired = self >= 0 ? self : w.WaitUntil(deadline);
    const bool timedOut = fired < 0;
    bool retry = self < 0 && !timedOut && w.outcome() == detail::kRetry;

    // Take the entries that nobody claimed out of the other queues before
    // the frame that holds them goes away.
    for (int i = 0; i < ls.n; ++i) ls.list[i]->mu_.lock();
    for (int i = 0; i < n; ++i) {
      SelectCase& c = cases[i];
      if (!c.ch) continue;
      if (c.isSend) c.ch->sendq_.Remove(&entries[i]);
      else c.ch->recvq_.Remove(&entries[i]);
    }
    for (int j = ls.n - 1; j >= 0; --j) ls.list[j]->mu_.unlock();
    if (timedOut) return kSelectTimeout;
    if (!retry) return fired;
  }
}

}  // namespace orvchan
