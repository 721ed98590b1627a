/*
 * Turns the system's descriptor, pipe, read, write and limit calls into owned descriptors and
 * plain results. ReadFile joins the pieces: OpenRead gives an Fd that closes itself on return,
 * ReadAll fills the caller's buffer, and a nonzero code becomes an error text. Fd::reset and
 * WriteNoSigpipe save errno around their own cleanup, so the caller still sees the cause.
 */
#include "pkg/orvCore/posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace orvcore {

void Fd::reset(int fd) noexcept {
  // Resetting to the descriptor already held must not close it, or fd_ would name a closed number.
  if (fd_ >= 0 && fd_ != fd) {
    const int e = errno;
    ::close(fd_);
    errno = e;
  }
  fd_ = fd;
}

Fd OpenRead(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

bool MakePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  // O_CLOEXEC: a child spawned by another thread at the same moment must not
  // inherit our ends (it would hold the pipe open).
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

int ReadAll(int fd, std::string& buf, size_t limit) {
  buf.clear();
  if (buf.capacity() < 4096) buf.reserve(4096);
  while (true) {
    const size_t used = buf.size();
    // The extra byte allowed below trips this: with limit 10, a read of 11 bytes makes used 11,
    // while exactly 10 bytes go on to the end and return 0.
    if (used > limit) {
      buf.resize(limit + 1);
      return EFBIG;
    }
    if (buf.capacity() - used < 1024) buf.reserve(buf.capacity() * 2);
    buf.resize(buf.capacity());
    size_t want = buf.size() - used;
    // Never read more than one byte past the limit.
    if (limit - used < want) want = limit - used + 1;
    const ssize_t n = ::read(fd, buf.data() + used, want);
    if (n < 0) {
      const int e = errno;
      buf.resize(used);
      if (e == EINTR) continue;
      return e;
    }
    buf.resize(used + static_cast<size_t>(n));
    if (n == 0) return 0;
  }
}

FileLimit RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  FileLimit f{rl.rlim_cur, rl.rlim_cur};
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit up = rl;
    up.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &up) == 0) f.after = up.rlim_cur;
  }
  return f;
}

std::string SizeText(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  // Inexact sizes fall to a smaller unit: 1572864 gives "1536 KiB", 1536 gives "1536 bytes".
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

orvcore::Error ReadFile(const std::string& path, std::string& buf, size_t limit) {
  buf.clear();
  Fd fd = OpenRead(path);
  if (!fd) return orvcore::OsError("open", path, errno);
  const int e = ReadAll(fd.get(), buf, limit);
  // A failed read leaves at most limit bytes, so the size tells ReadAll's own EFBIG from one that
  // read itself returned.
  if (e == EFBIG && buf.size() > limit) {
    buf.clear();
    return orvcore::Error("read " + path + ": larger than " + SizeText(limit));
  }
  if (e != 0) return orvcore::OsError("read", path, e);
  return {};
}

ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const ssize_t w = ::write(fd, data, n);
  const int e = errno;
  // The pending signal must go before the old mask returns, or unblocking would deliver it. The
  // zero timeout ends the wait at once when none is pending.
  if (w < 0 && e == EPIPE) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return w;
}

}  // namespace orvcore
