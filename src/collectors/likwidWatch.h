#pragma once
// What can spoil a hardware-counter measurement while it runs, as the
// collector's dedicated thread sees it between two counter steps:
//
// LockWatch: changes of the LIKWID lock file (inotify) during one
// measurement. An attribute change (owner, permissions, removal) means
// another user may be taking over the counters; other changes are noise.
// Look consumes one pending event without waiting.
//
// ChildWatch: the processes LIKWID itself started (its access daemons),
// i.e. the children of the dedicated thread that are alive when the counters
// are set up. One of them ending during a measurement makes the counts
// unreliable. Children of other threads (the commands of other collectors)
// are never looked at: their ending says nothing about the counters.
//
// Both are owned by one thread and not shared.

#include <sys/types.h>

#include <string>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/posix.h"

namespace collectors::likwid {

class LockWatch {
 public:
  enum class Event { None, Other, Attrib };

  // Creates the inotify instance once; later calls do nothing. It lives as
  // long as the object: closing an inotify descriptor waits for a kernel
  // grace period (milliseconds on a busy node), which would otherwise be
  // paid for every event set of every Read.
  orvcore::Error Open();
  // Starts watching path for one measurement. Events of earlier
  // measurements are dropped first, so what Look sees happened after this.
  orvcore::Error Watch(const std::string& path);
  // Takes one event of the current watch, without waiting.
  Event Look();
  // Ends the current watch (every way out of a measurement).
  void Unwatch();
  // Ends the watch and closes the instance.
  void Close();

 private:
  orvcore::Fd fd_;
  int wd_ = -1;
  // Events already read from the descriptor but not yet taken.
  alignas(8) char buf_[4096];
  size_t have_ = 0, pos_ = 0;
};

class ChildWatch {
 public:
  // Remembers the live children of thread tid (a thread of this process).
  // Returns false when the kernel does not list them
  // (/proc/self/task/<tid>/children missing, a kernel without
  // CONFIG_PROC_CHILDREN): for the calling thread the watch then falls back
  // to asking the kernel whether any child of this thread has ended since.
  bool Snapshot(pid_t tid);
  // Whether one of the remembered children has ended since. Does not reap:
  // LIKWID waits for its own children.
  bool Disturbed() const;

 private:
  std::vector<pid_t> children_;
  bool fallback_ = false;
  pid_t endedBefore_ = 0;  // fallback: a child that had already ended at Snapshot
};

}  // namespace collectors::likwid
