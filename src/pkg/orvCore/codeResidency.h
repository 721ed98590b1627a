#pragma once
// Keeping the daemon's unused code out of its resident memory.
//
// The kernel reads a binary ahead in large pieces (read_ahead_kb, often
// megabytes on a virtual disk), and on a fault maps the page together with
// the neighbours that are already in the page cache (fault-around, 64 KiB).
// For a binary in which the code a configuration uses is spread among code
// it never runs (other collectors, sinks, error paths), that makes nearly
// the whole binary resident and charged to the process. This advises
// random access on the executable's read-only mappings (no read-ahead),
// unmaps the pages mapped so far and drops the file from the page cache
// where no process maps it, so that from then on a fault brings in the one
// page it needs: the resident part is the code and constants that run.
//
// Use: call DropUnusedCodePages() first thing in the process, before the
// static constructors run (main.cpp does it from the executable's
// pre-initialisation array). It makes only system calls, allocates nothing
// and reports nothing: on a failure the kernel's default behaviour stays.
// Only the read-only mappings are touched: the relocated ones (RELRO) and
// the data keep their contents.

namespace orv {

// Returns false when a system call failed (errno says which).
bool DropUnusedCodePages() noexcept;

}  // namespace orv
