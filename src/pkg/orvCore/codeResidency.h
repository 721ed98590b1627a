#pragma once
// Keeping the daemon's unused code out of its resident memory.
//
// On a fault in a file mapping the kernel maps the page together with the
// neighbours that are already in the page cache (fault-around, 64 KiB), and
// on a miss in an executable mapping it reads the mapping ahead up to the
// device's read-ahead size (megabytes on many disks), whatever the advice.
// Both stop at the mapping's ends. For a binary in which the code a
// configuration uses is spread among code it never runs (other collectors,
// sinks, error paths), that makes nearly the whole binary resident and
// charged to the process. Cut into mappings of one page each (neighbours
// with different advice cannot merge), a fault maps or reads the one page
// it needs: the resident part is the code and constants that run. The
// cost is one kernel mapping structure per page (a few hundred bytes of
// kernel memory each) and one fault per page used instead of per 64 KiB.
//
// Use: call MapCodeByThePage() first thing in the process, before the
// static constructors run (main.cpp does it from the executable's
// pre-initialisation array). It makes only system calls, allocates nothing
// and reports nothing: on a failure the kernel's default behaviour stays.
// The pages mapped before the cut (by the loader, with their neighbours)
// are unmapped, to fault in again one by one from the page cache; the
// process's own copies of file pages (a debugger's breakpoints, an uprobe's)
// stay. Only the read-only mappings are touched; the relocated ones (RELRO)
// and the data keep their advice and contents.

namespace orvcore {

// Returns false when a system call failed (errno says which).
bool MapCodeByThePage() noexcept;

}  // namespace orvcore
