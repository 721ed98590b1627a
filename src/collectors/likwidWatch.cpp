#include "collectors/likwidWatch.h"

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvCore/numparse.h"

namespace collectors::likwid {

orvcore::Error LockWatch::Open() {
  if (fd_) return {};
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) return orvcore::Error("inotify_init1: " + orvcore::ErrnoText(errno));
  return {};
}

orvcore::Error LockWatch::Watch(const std::string& path) {
  Unwatch();
  // What is still queued belongs to earlier measurements.
  have_ = pos_ = 0;
  while (::read(fd_.get(), buf_, sizeof buf_) > 0) {
  }
  // Opens and reads of the file (LIKWID looks at it itself) are not watched:
  // they would only crowd out the changes that matter.
  constexpr uint32_t mask = IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF | IN_CLOSE_WRITE;
  wd_ = ::inotify_add_watch(fd_.get(), path.c_str(), mask);
  if (wd_ < 0) return orvcore::OsError("inotify_add_watch", path, errno);
  return {};
}

void LockWatch::Unwatch() {
  if (wd_ >= 0) ::inotify_rm_watch(fd_.get(), wd_);
  wd_ = -1;
}

void LockWatch::Close() {
  Unwatch();
  fd_.reset();
  have_ = pos_ = 0;
}

LockWatch::Event LockWatch::Look() {
  if (!fd_ || wd_ < 0) return Event::None;
  while (true) {
    if (pos_ >= have_) {
      ssize_t n = ::read(fd_.get(), buf_, sizeof buf_);
      if (n <= 0) return Event::None;
      have_ = static_cast<size_t>(n);
      pos_ = 0;
    }
    struct inotify_event ev;
    std::memcpy(&ev, buf_ + pos_, sizeof ev);
    pos_ += sizeof ev + ev.len;
    if (ev.wd != wd_) continue;  // a removed earlier watch
    return (ev.mask & IN_ATTRIB) ? Event::Attrib : Event::Other;
  }
}

bool ChildWatch::Snapshot(pid_t tid) {
  children_.clear();
  fallback_ = false;
  endedBefore_ = 0;
  // The common case, no child at all (direct access), costs one call
  // instead of reading /proc. Only answerable from the thread itself.
  const bool self = tid == ::gettid();
  siginfo_t first{};
  if (self && ::waitid(P_ALL, 0, &first, WEXITED | WNOHANG | WNOWAIT | __WNOTHREAD) != 0 && errno == ECHILD)
    return true;
  std::string buf;
  if (!hostfs::ReadNode("/proc/self/task/" + std::to_string(tid) + "/children", buf)) {
    // This thread has children but the kernel does not list them: watch for
    // any of them ending (or all being reaped) instead. A child that had
    // already ended is old news, as below.
    if (self) {
      fallback_ = true;
      endedBefore_ = first.si_pid;
    }
    return false;
  }
  orvcore::ForEachField(buf, [this](std::string_view w) {
    int64_t pid = 0;
    if (!orvcore::ParseInt64(w, 10, pid) && pid > 0) {
      siginfo_t si{};
      // Already ended children (not yet reaped by LIKWID) are old news.
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0)
        children_.push_back(static_cast<pid_t>(pid));
    }
  });
  return true;
}

bool ChildWatch::Disturbed() const {
  if (fallback_) {
    siginfo_t si{};
    if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT | __WNOTHREAD) != 0) return errno == ECHILD;  // all reaped
    return si.si_pid != 0 && si.si_pid != endedBefore_;
  }
  for (pid_t pid : children_) {
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // reaped: gone
    if (si.si_pid != 0) return true;
  }
  return false;
}

}  // namespace collectors::likwid
