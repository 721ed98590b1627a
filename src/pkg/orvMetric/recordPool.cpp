#include "pkg/orvMetric/recordPool.h"

#include <algorithm>

#include "pkg/orvCore/cpuHints.h"

namespace orvmetric::pool {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBypass = true;
#else
constexpr bool kBypass = false;
#endif

// Blocks move between a thread and the shared store this many at a time
// (one lock per batch is already far below the cost of a record); a thread
// keeps at most two batches. The shared store keeps at most kSharedMax
// blocks (under 1 MB of records): a node's collectors need a few hundred
// per interval, and what a burst of received records leaves beyond that
// goes back to the heap.
constexpr size_t kBatch = 32;
constexpr size_t kLocalMax = 2 * kBatch;
constexpr size_t kSharedMax = 1024;

struct LocalCache {
  BlockPool* pool = nullptr;
  size_t n = 0;
  void* blocks[kLocalMax];
};

// A thread's caches, one per pool in use (there is one block size in
// practice). Given back to the shared stores when the thread ends.
// Set once a thread's caches are gone: a record dropped by a later
// thread-local destructor of that thread goes straight to the shared store.
thread_local bool tCachesGone = false;

struct ThreadCaches {
  static constexpr int kPools = 4;
  LocalCache c[kPools];
  ~ThreadCaches() {
    tCachesGone = true;
    for (auto& lc : c)
      if (lc.pool && lc.n > 0) lc.pool->GiveShared(lc.blocks, lc.n);
  }
  LocalCache* of(BlockPool* p) noexcept {
    for (auto& lc : c) {
      if (lc.pool == p) return &lc;
      if (!lc.pool) {
        lc.pool = p;
        return &lc;
      }
    }
    return nullptr;
  }
};

thread_local ThreadCaches tCaches;

void prefetchForWrite(const void* block, size_t size) noexcept {
  const char* p = static_cast<const char*>(block);
  for (size_t off = 0; off < size; off += 64) orvcore::PrefetchForWrite(p + off);
}

}  // namespace

size_t BlockPool::TakeShared(void** out, size_t n) {
  orvchan::ChanLock lk(mu_);
  const size_t k = std::min(n, shared_.size());
  std::copy(shared_.end() - static_cast<std::ptrdiff_t>(k), shared_.end(), out);
  shared_.resize(shared_.size() - k);
  return k;
}

void BlockPool::GiveShared(void* const* blocks, size_t n) noexcept {
  size_t keep = 0;
  {
    orvchan::ChanLock lk(mu_);
    keep = std::min(n, kSharedMax - std::min(kSharedMax, shared_.size()));
    if (shared_.capacity() < kSharedMax) {
      try {
        shared_.reserve(kSharedMax);
      } catch (...) {
        keep = 0;
      }
    }
    shared_.insert(shared_.end(), blocks, blocks + keep);
  }
  for (size_t i = keep; i < n; ++i) ::operator delete(blocks[i]);
}

size_t BlockPool::SharedBlocks() {
  orvchan::ChanLock lk(mu_);
  return shared_.size();
}

void* BlockPool::Get() {
  if (kBypass) return ::operator new(size_);
  LocalCache* lc = tCachesGone ? nullptr : tCaches.of(this);
  if (!lc) return ::operator new(size_);
  if (lc->n == 0) lc->n = TakeShared(lc->blocks, kBatch);
  if (lc->n == 0) return ::operator new(size_);
  void* p = lc->blocks[--lc->n];
  // The next block was most likely freed on another processor (the sink
  // manager's): start taking its lines over for writing now, so that the
  // next record does not wait for them line by line.
  if (lc->n > 0) prefetchForWrite(lc->blocks[lc->n - 1], size_);
  return p;
}

void BlockPool::Put(void* p) noexcept {
  if (!p) return;
  if (kBypass) {
    ::operator delete(p);
    return;
  }
  LocalCache* lc = tCachesGone ? nullptr : tCaches.of(this);
  if (!lc) {
    GiveShared(&p, 1);
    return;
  }
  if (lc->n == kLocalMax) {
    // The older half goes to the shared store; the newer, likely still in
    // this core's cache, stays here.
    GiveShared(lc->blocks, kBatch);
    std::copy(lc->blocks + kBatch, lc->blocks + kLocalMax, lc->blocks);
    lc->n -= kBatch;
  }
  lc->blocks[lc->n++] = p;
}

}  // namespace orvmetric::pool
