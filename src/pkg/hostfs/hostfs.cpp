/*
 * Reads and finds files of a node whose file tree may be mounted below a root directory: callers
 * pass paths as the node sees them, and Path puts the root in front. The root is one process-wide
 * string without a lock, so SetRoot must not run alongside the other functions.
 */
#include "pkg/hostfs/hostfs.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/orvCore/posix.h"

namespace hostfs {

namespace {
std::string& rootRef() {
  static std::string r;
  return r;
}
}  // namespace

void SetRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // An empty root stands for "/", so that joining gives "/proc" and not "//proc".
  if (root == "/") root.clear();
  rootRef() = std::move(root);
}

const std::string& Root() { return rootRef(); }

std::string Path(std::string_view nodePath) {
  const std::string& r = rootRef();
  std::string p;
  p.reserve(r.size() + nodePath.size());
  p += r;
  p += nodePath;
  return p;
}

bool ReadNode(std::string_view nodePath, std::string& buf) {
  orvcore::Fd fd = orvcore::OpenRead(Path(nodePath));
  if (!fd) return false;
  const int e = orvcore::ReadAll(fd.get(), buf);
  if (e != 0) {
    errno = e;
    return false;
  }
  return true;
}

namespace {

// Reads fd from offset 0 to its end into buf (cleared first); 0 or errno.
int preadAll(int fd, std::string& buf) {
  buf.clear();
  if (buf.capacity() < 4096) buf.reserve(4096);
  size_t used = 0;
  while (true) {
    // Doubles the buffer once under 1024 bytes are free: with 3500 of 4096 used, it grows to at
    // least 8192.
    if (buf.capacity() - used < 1024) buf.reserve(buf.capacity() * 2);
    buf.resize(buf.capacity());
    const ssize_t n = ::pread(fd, buf.data() + used, buf.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      const int e = errno;
      buf.resize(used);
      if (e == EINTR) continue;
      return e;
    }
    used += static_cast<size_t>(n);
    buf.resize(used);
    // Only a read of 0 bytes means the end; a short read just continues at the new offset.
    if (n == 0) return 0;
  }
}

// Files whose every read from the start shows the current state.
bool regenerated(int fd) {
  struct statfs fs;
  // If the file system can't be determined, the file is treated as ordinary and not kept open.
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

}  // namespace

bool KeptFile::Read(std::string_view nodePath, std::string& buf) {
  // The descriptor is reused only for the same path under the same root. If rereading fails, it is
  // dropped and the path opened anew.
  if (fd_ && nodePath == node_ && rootRef() == root_) {
    if (preadAll(fd_.get(), buf) == 0) return true;
    fd_.reset();
  }
  fd_.reset();
  orvcore::Fd fd = orvcore::OpenRead(Path(nodePath));
  if (!fd) return false;
  const int e = orvcore::ReadAll(fd.get(), buf);
  if (e != 0) {
    errno = e;
    return false;
  }
  // Other files are reopened each time, since a kept descriptor would go on showing the old file
  // after a replacement by rename.
  if (regenerated(fd.get())) {
    fd_ = std::move(fd);
    node_.assign(nodePath);
    root_ = rootRef();
  }
  return true;
}

void KeptFile::Close() { fd_.reset(); }

bool Exists(std::string_view nodePath) {
  struct stat st;
  return ::stat(Path(nodePath).c_str(), &st) == 0;
}

bool Readable(std::string_view nodePath) { return ::access(Path(nodePath).c_str(), R_OK) == 0; }

orvcore::Error Glob(std::string_view nodePattern, std::vector<std::string>& out) {
  out.clear();
  // The root is a literal directory: its characters must not act as pattern.
  const std::string& r = rootRef();
  std::string pat;
  pat.reserve(r.size() + nodePattern.size() + 8);
  for (char c : r) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pat += '\\';
    pat += c;
  }
  pat += nodePattern;
  glob_t g{};
  int rc = ::glob(pat.c_str(), 0, nullptr, &g);
  if (rc == 0) {
    out.reserve(g.gl_pathc);
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string_view p(g.gl_pathv[i]);
      // Results go back to node paths: with root "/host", "/host/proc/1" becomes "/proc/1". The
      // unescaped root's length is right, as glob returns real names.
      if (p.size() >= r.size()) p.remove_prefix(r.size());
      out.emplace_back(p);
    }
  }
  ::globfree(&g);
  // No match is a success with an empty list.
  if (rc == 0 || rc == GLOB_NOMATCH) return {};
  if (rc == GLOB_NOSPACE) return orvcore::Error("glob: out of memory");
  return orvcore::Error("glob: read error");
}

}  // namespace hostfs
