#include "collectors/likwidWatch.h"

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvCore/numparse.h"

namespace collectors::likwid {

orv::Error LockWatch::Create() {
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) return orv::Error("inotify_init1: " + orv::ErrnoText(errno));
  return {};
}

orv::Error LockWatch::Add(const std::string& path) {
  // Opens and reads of the file (LIKWID looks at it itself) are not watched:
  // they would only crowd out the changes that matter.
  constexpr uint32_t mask = IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF | IN_CLOSE_WRITE;
  if (::inotify_add_watch(fd_.get(), path.c_str(), mask) < 0) return orv::OsError("inotify_add_watch", path, errno);
  return {};
}

LockWatch::Event LockWatch::Look() {
  if (!fd_) return Event::None;
  if (pos_ >= have_) {
    ssize_t n = ::read(fd_.get(), buf_, sizeof buf_);
    if (n <= 0) return Event::None;
    have_ = static_cast<size_t>(n);
    pos_ = 0;
  }
  struct inotify_event ev;
  std::memcpy(&ev, buf_ + pos_, sizeof ev);
  pos_ += sizeof ev + ev.len;
  return (ev.mask & IN_ATTRIB) ? Event::Attrib : Event::Other;
}

void ChildWatch::Snapshot(pid_t tid) {
  children_.clear();
  std::string buf;
  if (!hostfs::ReadFile("/proc/self/task/" + std::to_string(tid) + "/children", buf)) return;
  orv::ForEachField(buf, [this](std::string_view w) {
    int64_t pid = 0;
    if (!orv::ParseInt64(w, 10, pid) && pid > 0) {
      siginfo_t si{};
      // Already ended children (not yet reaped by LIKWID) are old news.
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0)
        children_.push_back(static_cast<pid_t>(pid));
    }
  });
}

bool ChildWatch::Disturbed() const {
  for (pid_t pid : children_) {
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // reaped: gone
    if (si.si_pid != 0) return true;
  }
  return false;
}

}  // namespace collectors::likwid
