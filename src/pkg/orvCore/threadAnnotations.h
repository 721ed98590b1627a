#pragma once
// Lock contracts the compiler checks. Clang's thread-safety analysis
// (`make thread-safety`) proves that a member marked ORV_GUARDED_BY(mu) is
// touched only with mu held; with other compilers the macros are empty.
//
//   orvcore::Mutex mu_;
//   std::vector<int> rows_ ORV_GUARDED_BY(mu_);
//   void add(int v) ORV_EXCLUDES(mu_) { orvcore::MutexLock lk(mu_); rows_.push_back(v); }
//   void addLocked(int v) ORV_REQUIRES(mu_) { rows_.push_back(v); }
//
// A condition variable waits on UniqueLock::native(); its predicate, a
// lambda, states what it needs: [&]() ORV_REQUIRES(mu_) { return done_; }.
// orvcore::Mutex costs what std::mutex costs.

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORV_THREAD_ANNOTATION(x)
#endif

#define ORV_CAPABILITY(x) ORV_THREAD_ANNOTATION(capability(x))
#define ORV_SCOPED_CAPABILITY ORV_THREAD_ANNOTATION(scoped_lockable)
#define ORV_GUARDED_BY(x) ORV_THREAD_ANNOTATION(guarded_by(x))
#define ORV_PT_GUARDED_BY(x) ORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ORV_REQUIRES(...) ORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ORV_ACQUIRE(...) ORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ORV_RELEASE(...) ORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ORV_ACQUIRE_SHARED(...) ORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ORV_RELEASE_SHARED(...) ORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ORV_TRY_ACQUIRE(...) ORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ORV_EXCLUDES(...) ORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ORV_NO_THREAD_SAFETY_ANALYSIS ORV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace orvcore {

// std::mutex as a capability the analysis knows.
class ORV_CAPABILITY("mutex") Mutex {
 public:
  void lock() ORV_ACQUIRE() { m_.lock(); }
  void unlock() ORV_RELEASE() { m_.unlock(); }
  bool try_lock() ORV_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // The mutex itself, for UniqueLock.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// std::lock_guard for Mutex.
class ORV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ORV_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() ORV_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// std::unique_lock for Mutex: native() is what a std::condition_variable
// waits with.
class ORV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) ORV_ACQUIRE(m) : lk_(m.native()) {}
  ~UniqueLock() ORV_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  void lock() ORV_ACQUIRE() { lk_.lock(); }
  void unlock() ORV_RELEASE() { lk_.unlock(); }
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// std::shared_mutex as a capability: many readers or one writer.
class ORV_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ORV_ACQUIRE() { m_.lock(); }
  void unlock() ORV_RELEASE() { m_.unlock(); }
  void lock_shared() ORV_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() ORV_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a SharedMutex for reading.
class ORV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ORV_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() ORV_RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex for writing.
class ORV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ORV_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() ORV_RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace orvcore
