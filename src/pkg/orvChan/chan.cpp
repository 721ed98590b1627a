#include "pkg/orvChan/chan.h"

#include <algorithm>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORV_CPU_RELAX() _mm_pause()
#else
#define ORV_CPU_RELAX() std::this_thread::yield()
#endif

namespace orvchan {

namespace detail {

void Waiter::Complete(int caseIndex) noexcept {
  {
    std::lock_guard<std::mutex> lk(m_);
    fired_ = caseIndex;
    done_ = true;
    if (parked_) cv_.notify_one();
  }
  released_.store(true, std::memory_order_release);
}

int Waiter::Wait() noexcept {
  // A short spin catches the common case of a partner that is already at
  // work, without a sleep and wake-up through the kernel.
  for (int i = 0; i < 200; ++i) {
    if (released_.load(std::memory_order_acquire)) return fired_;
    ORV_CPU_RELAX();
  }
  {
    std::unique_lock<std::mutex> lk(m_);
    parked_ = true;
    cv_.wait(lk, [this] { return done_; });
  }
  // The completer sets released_ right after leaving m_; wait for it so that
  // this waiter is not destroyed while the completer still touches it.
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

}  // namespace

bool ChanBase::TrySendLocked(void* elem, bool* ok) {
  if (closed_) {
    *ok = false;
    return true;
  }
  if (detail::WaitEntry* r = recvq_.PopClaimed()) {
    MoveElem(r->elem, elem);
    *r->ok = true;
    r->waiter->Complete(r->caseIndex);
    *ok = true;
    return true;
  }
  if (count_ < cap_) {
    BufPushFrom(elem);
    *ok = true;
    return true;
  }
  return false;
}

bool ChanBase::TryRecvLocked(void* elem, bool* ok) {
  if (count_ > 0) {
    BufPopInto(elem);
    *ok = true;
    // A sender waiting for room moves its value into the freed slot.
    if (detail::WaitEntry* s = sendq_.PopClaimed()) {
      BufPushFrom(s->elem);
      *s->ok = true;
      s->waiter->Complete(s->caseIndex);
    }
    return true;
  }
  if (detail::WaitEntry* s = sendq_.PopClaimed()) {
    MoveElem(elem, s->elem);
    *s->ok = true;
    s->waiter->Complete(s->caseIndex);
    *ok = true;
    return true;
  }
  if (closed_) {
    ResetElem(elem);
    *ok = false;
    return true;
  }
  return false;
}

bool ChanBase::BlockingSend(void* elem) {
  bool ok = true;
  detail::Waiter w;
  detail::WaitEntry e;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (TrySendLocked(elem, &ok)) return ok;
    e.waiter = &w;
    e.elem = elem;
    e.ok = &ok;
    sendq_.PushBack(&e);
  }
  // Only this queue holds the entry, and the claimer popped it.
  w.Wait();
  return ok;
}

bool ChanBase::BlockingRecv(void* elem) {
  bool ok = true;
  detail::Waiter w;
  detail::WaitEntry e;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (TryRecvLocked(elem, &ok)) return ok;
    e.waiter = &w;
    e.elem = elem;
    e.ok = &ok;
    recvq_.PushBack(&e);
  }
  w.Wait();
  return ok;
}

int ChanBase::TryOp(bool isSend, void* elem, bool* ok) {
  std::lock_guard<std::mutex> lk(mu_);
  bool done = isSend ? TrySendLocked(elem, ok) : TryRecvLocked(elem, ok);
  return done ? 1 : 0;
}

void ChanBase::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  closed_ = true;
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

bool ChanBase::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

size_t ChanBase::Len() const {
  std::lock_guard<std::mutex> lk(mu_);
  return count_;
}

namespace {

// The distinct channels of a select, sorted by address: the lock order.
struct LockSet {
  ChanBase* chans[16];
  std::vector<ChanBase*> more;
  ChanBase** list = chans;
  int n = 0;

  explicit LockSet(SelectCase* cases, int count) {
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
  if (n <= 0) return -1;
  LockSet ls(cases, n);
  if (ls.n == 0) return -1;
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
  // Nothing ready: queue one entry per case, all under the locks taken above.
  detail::Waiter w;
  detail::WaitEntry small[8];
  std::vector<detail::WaitEntry> big;
  detail::WaitEntry* entries = small;
  if (n > 8) {
    big.resize(static_cast<size_t>(n));
    entries = big.data();
  }
  for (int i = 0; i < n; ++i) {
    SelectCase& c = cases[i];
    if (!c.ch) continue;
    detail::WaitEntry& e = entries[i];
    e.waiter = &w;
    e.caseIndex = i;
    e.elem = c.elem;
    e.ok = c.ok;
    if (c.isSend) c.ch->sendq_.PushBack(&e);
    else c.ch->recvq_.PushBack(&e);
  }
  for (int j = ls.n - 1; j >= 0; --j) ls.list[j]->mu_.unlock();

  int fired = w.Wait();

  // Take the entries that nobody claimed out of the other queues before the
  // frame that holds them goes away.
  for (int i = 0; i < ls.n; ++i) ls.list[i]->mu_.lock();
  for (int i = 0; i < n; ++i) {
    SelectCase& c = cases[i];
    if (!c.ch) continue;
    if (c.isSend) c.ch->sendq_.Remove(&entries[i]);
    else c.ch->recvq_.Remove(&entries[i]);
  }
  for (int j = ls.n - 1; j >= 0; --j) ls.list[j]->mu_.unlock();
  return fired;
}

}  // namespace orvchan
