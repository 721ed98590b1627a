#include "pkg/orvCore/codeResidency.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orv {

namespace {

struct Range {
  uintptr_t from = 0, to = 0;
  bool exec = false;
};

// A fault on an executable file mapping reads the mapping ahead up to the
// device's read-ahead size (megabytes on many disks) whatever the advice,
// bounded only by the mapping's ends; fault-around is bounded by them, too.
// So the code is cut into mappings of this size (neighbours with different
// advice cannot merge): a fault brings in at most one piece.
constexpr uintptr_t kCodePiece = 4 * 1024;

// Random-access advice on r; code in pieces of alternating advice.
bool advise(const Range& r) noexcept {
  if (!r.exec) return ::madvise(reinterpret_cast<void*>(r.from), r.to - r.from, MADV_RANDOM) == 0;
  bool ok = true;
  bool random = true;
  for (uintptr_t at = r.from; at < r.to; at += kCodePiece, random = !random) {
    const uintptr_t len = r.to - at < kCodePiece ? r.to - at : kCodePiece;
    if (::madvise(reinterpret_cast<void*>(at), len, random ? MADV_RANDOM : MADV_NORMAL) != 0) ok = false;
  }
  return ok;
}

}  // namespace

bool DropUnusedCodePages() noexcept {
  const auto* phdr = reinterpret_cast<const ElfW(Phdr)*>(::getauxval(AT_PHDR));
  const auto phnum = static_cast<size_t>(::getauxval(AT_PHNUM));
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (!phdr || phnum == 0 || pageSize <= 0) {
    errno = ENOENT;
    return false;
  }
  const auto page = static_cast<uintptr_t>(pageSize);
  uintptr_t bias = 0;
  for (size_t i = 0; i < phnum; ++i)
    if (phdr[i].p_type == PT_PHDR) bias = reinterpret_cast<uintptr_t>(phdr) - phdr[i].p_vaddr;
  // The read-only loads (headers, code, constants); a writable one holds
  // the relocated data, which unmapping would lose.
  constexpr size_t kMaxRanges = 8;
  Range ranges[kMaxRanges];
  size_t n = 0;
  for (size_t i = 0; i < phnum && n < kMaxRanges; ++i) {
    if (phdr[i].p_type != PT_LOAD || (phdr[i].p_flags & PF_W)) continue;
    const uintptr_t start = bias + phdr[i].p_vaddr;
    ranges[n++] = {start & ~(page - 1), (start + phdr[i].p_memsz + page - 1) & ~(page - 1),
                   (phdr[i].p_flags & PF_X) != 0};
  }
  bool ok = true;
  for (size_t i = 0; i < n; ++i)
    if (!advise(ranges[i])) ok = false;
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Page-out unmaps the pages mapped so far and evicts them, splitting the
  // large folios read-ahead made (an unmapped page of a large folio keeps
  // the whole folio cached, and fault-around maps its neighbours again).
  // From then on every page of the binary this function touches is faulted
  // in again together with its cached neighbours, which then stay: the
  // system calls go through pointers read now, not through the binary's
  // call stubs.
  int (*volatile pageOut)(void*, size_t, int) = ::madvise;
  int (*volatile drop)(int, off_t, off_t, int) = ::posix_fadvise;
  int (*volatile closeFd)(int) = ::close;
  for (size_t i = 0; i < n; ++i)
    if (pageOut(reinterpret_cast<void*>(ranges[i].from), ranges[i].to - ranges[i].from, MADV_PAGEOUT) != 0)
      ok = false;
  const int rc = drop(fd, 0, 0, POSIX_FADV_DONTNEED);
  closeFd(fd);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  return ok;
}

}  // namespace orv
