#pragma once
// The daemon's POSIX helpers in one place: an owner for file descriptors,
// reading a whole descriptor or file, a write that cannot raise SIGPIPE, and
// the system's error texts (orvcore::ErrnoText, orvcore::OsError in error.h).
//
// All functions are safe to call from any thread; errno is left as the
// failing call set it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "pkg/orvCore/error.h"

namespace orvcore {

// A file descriptor that closes itself. -1 is "none".
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset(o.fd_);
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes the descriptor held (keeping errno) and takes fd instead.
  void reset(int fd = -1) noexcept;
  // Gives the descriptor up without closing it.
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Opens path read-only with O_CLOEXEC; an empty Fd on failure (errno says why).
Fd OpenRead(const std::string& path);

// A pipe whose ends are closed on exec; false on failure (errno says why).
bool MakePipe(Fd& readEnd, Fd& writeEnd);

// Reads fd to its end into buf (cleared first; its storage is reused).
// Returns 0, or the errno value of the failed read; EFBIG when the data is
// longer than limit bytes (buf then holds limit + 1 bytes or fewer, so a
// endless source such as /dev/zero cannot grow memory). EINTR is retried.
int ReadAll(int fd, std::string& buf, size_t limit = std::numeric_limits<size_t>::max());

// Opens and reads a whole file. The error is "open PATH: <text>" or
// "read PATH: <text>", or "read PATH: larger than <limit text>" when it is
// longer than limit bytes.
orvcore::Error ReadFile(const std::string& path, std::string& buf, size_t limit = std::numeric_limits<size_t>::max());

// One write that, on a pipe or socket whose reader is gone, fails with EPIPE
// instead of raising SIGPIPE, which would end the daemon: the signal is
// blocked for this thread during the write and a pending one (directed at
// this thread, so it is ours) is consumed. Returns what write returns.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n);

// Raises the soft limit of open descriptors to the hard limit: systemd
// starts services with a soft limit of 1024, which a receiver's clients
// alone can use up. Returns the soft limit before and after (the same when
// it was already at the hard limit or could not be raised).
struct FileLimit {
  uint64_t before = 0, after = 0;
};
FileLimit RaiseFileLimit();

// "16 MiB", "512 KiB", "100 bytes": a size in the form error messages use.
std::string SizeText(size_t bytes);

}  // namespace orvcore
