#include "pkg/orvCore/codeResidency.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orv {

namespace {

// Whether a debugger is attached: the pages it wrote its breakpoints into
// are the process's own copies, which unmapping would drop.
bool traced() noexcept {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  const char* t = std::strstr(buf, "TracerPid:");
  if (!t) return true;
  t += std::strlen("TracerPid:");
  while (*t == ' ' || *t == '\t') ++t;
  return !(t[0] == '0' && (t[1] == '\n' || t[1] == '\0'));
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
  const bool unmap = !traced();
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
    if (unmap && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) != 0) ok = false;
  }
  return ok;
}

}  // namespace orv
