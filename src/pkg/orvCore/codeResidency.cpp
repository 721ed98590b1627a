#include "pkg/orvCore/codeResidency.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orvcore {

namespace {

// Unmaps the pages of [from, to) that are mapped from the file, leaving
// the process's own copies of file pages (a debugger's breakpoints, an
// uprobe's): unmapping those would lose what was written into them.
// /proc/self/pagemap tells them apart: present, and not a file page.
bool unmapFilePages(uintptr_t from, uintptr_t to, uintptr_t page) noexcept {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr uint64_t kPresent = uint64_t{1} << 63;
  constexpr uint64_t kFilePage = uint64_t{1} << 61;
  constexpr size_t kBatch = 512;
  bool ok = true;
  uintptr_t runStart = from;
  uint64_t entries[kBatch];
  for (uintptr_t at = from; at < to;) {
    const size_t left = static_cast<size_t>((to - at) / page);
    const size_t want = left < kBatch ? left : kBatch;
    const ssize_t n = ::pread(fd, entries, want * sizeof entries[0], static_cast<off_t>(at / page * sizeof entries[0]));
    if (n <= 0 || n % static_cast<ssize_t>(sizeof entries[0]) != 0) {
      // Pages not known to be the file's stay as they are.
      ok = false;
      runStart = to;
      break;
    }
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof entries[0]; ++i, at += page) {
      if ((entries[i] & kPresent) && !(entries[i] & kFilePage)) {
        if (at > runStart && ::madvise(reinterpret_cast<void*>(runStart), at - runStart, MADV_DONTNEED) != 0)
          ok = false;
        runStart = at + page;
      }
    }
  }
  if (to > runStart && ::madvise(reinterpret_cast<void*>(runStart), to - runStart, MADV_DONTNEED) != 0) ok = false;
  ::close(fd);
  return ok;
}

}  // namespace

bool MapCodeByThePage() noexcept {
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
  // The pages mapped so far (by the loader, and by this call's own faults)
  // came with their neighbours; they are unmapped once the mappings are
  // cut, and fault in again one by one from the page cache.
  bool ok = true;
  for (size_t i = 0; i < phnum; ++i) {
    // The read-only loads (headers, code, constants); a writable one holds
    // the relocated data.
    if (phdr[i].p_type != PT_LOAD || (phdr[i].p_flags & PF_W)) continue;
    const uintptr_t start = bias + phdr[i].p_vaddr;
    const uintptr_t from = start & ~(page - 1);
    const uintptr_t to = (start + phdr[i].p_memsz + page - 1) & ~(page - 1);
    bool random = true;
    for (uintptr_t at = from; at < to; at += page, random = !random)
      if (::madvise(reinterpret_cast<void*>(at), page, random ? MADV_RANDOM : MADV_NORMAL) != 0) ok = false;
    if (!unmapFilePages(from, to, page)) ok = false;
  }
  return ok;
}

}  // namespace orvcore
