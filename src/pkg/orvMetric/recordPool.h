#pragma once
// Memory for records, recycled between threads.
//
// Records are made on one thread (a collector's, a receiver's) and dropped on
// another (the sink manager's, usually). glibc's per-thread caches do not
// help with that pattern: the maker's cache is always empty and the
// dropper's always full, so every record costs a locked allocation and a
// locked free in a shared arena, and with several receiver threads those
// locks are contended. Here each thread keeps a small cache of blocks of
// the record's size and trades them with a shared store a batch at a time,
// so a record costs one lock per batch.
//
// The shared store keeps a bounded number of blocks (what a burst leaves
// behind beyond that goes back to the heap). Under AddressSanitizer the
// pool is bypassed, so that use after free stays visible.

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "pkg/orvChan/chan.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace orvmetric {

namespace pool {

// Blocks of one size. A pool must outlive every thread that used it (the
// threads' caches give their blocks back when the threads end).
class BlockPool {
 public:
  explicit BlockPool(size_t size) noexcept : size_(size) {}
  void* Get();
  void Put(void* p) noexcept;
  size_t BlockSize() const noexcept { return size_; }

  // The thread caches' side: moves up to n blocks out of the shared store
  // (returns how many), or n blocks into it (what does not fit is freed).
  size_t TakeShared(void** out, size_t n);
  void GiveShared(void* const* blocks, size_t n) noexcept;
  // Blocks in the shared store (for tests).
  size_t SharedBlocks();

 private:
  const size_t size_;
  // The channels' adaptive lock: a trade is a few dozen instructions, and
  // a plain mutex put the sink manager to sleep whenever a receiver thread
  // held it, stalling the stages before it for a wake-up.
  orvchan::ChanMutex mu_;
  std::vector<void*> shared_ ORV_GUARDED_BY(mu_);
};

// The pool for blocks of Size bytes; lives for the whole process (threads
// may still drop records while static objects are destroyed).
template <size_t Size>
BlockPool& PoolOfSize() {
  static BlockPool* p = new BlockPool(Size);
  return *p;
}

}  // namespace pool

// An allocator for std::allocate_shared: the record and its reference
// counts in one pooled block.
template <class T>
struct RecordAllocator {
  using value_type = T;
  RecordAllocator() = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n != 1 || alignof(T) > alignof(std::max_align_t)) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(pool::PoolOfSize<sizeof(T)>().Get());
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1 || alignof(T) > alignof(std::max_align_t)) {
      ::operator delete(p);
      return;
    }
    pool::PoolOfSize<sizeof(T)>().Put(p);
  }
  template <class U>
  bool operator==(const RecordAllocator<U>&) const noexcept {
    return true;
  }
};

// A new, empty object of type T in a pooled block.
template <class T>
std::shared_ptr<T> MakePooled() {
  return std::allocate_shared<T>(RecordAllocator<T>());
}

}  // namespace orvmetric
