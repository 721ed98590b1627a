#pragma once
// Every /proc and /sys path the daemon reads goes through here, so that a
// test can point the whole process at a fixture tree (SetRoot).

#include <string>
#include <string_view>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/posix.h"

namespace hostfs {

// Sets the directory that stands for "/" (empty: the real root). Meant for
// start-up and tests, before collectors run.
void SetRoot(std::string root);
const std::string& Root();

// The path to open for an absolute node path such as "/proc/stat".
std::string Path(std::string_view nodePath);

// Reads a whole (small) file into buf, reusing its storage. Returns false
// when the file cannot be opened or read; errno tells why.
bool ReadNode(std::string_view nodePath, std::string& buf);

// A file read again on every cycle, such as /proc/stat. Where the kernel
// makes the text afresh for every read from the start (procfs and sysfs),
// the descriptor is kept and a reading is one pread from offset 0 instead of
// open, read and close each time. Any other file (a fixture tree, a file
// that may be replaced between readings) is opened anew for every reading,
// exactly as ReadNode does. Not for concurrent use.
class KeptFile {
 public:
  // Reads the file at the node path (below the current root) into buf,
  // reusing its storage. False when it cannot be opened or read; errno
  // tells why. A kept descriptor that fails is dropped and the file opened
  // once more, so a file that came back (a device re-added) is read again.
  bool Read(std::string_view nodePath, std::string& buf);
  // Whether a descriptor is kept, and which (valid until the next Read or
  // Close); -1 when none.
  bool Kept() const { return static_cast<bool>(fd_); }
  int Descriptor() const { return fd_.get(); }
  void Close();

 private:
  orvcore::Fd fd_;
  std::string node_, root_;  // what the kept descriptor was opened for
};

// Whether the node path exists / is readable.
bool Exists(std::string_view nodePath);
bool Readable(std::string_view nodePath);

// The node paths matching a shell-style pattern such as
// "/sys/class/hwmon/*/temp*_input", sorted; no match leaves out empty and is
// no error. out is replaced.
orvcore::Error Glob(std::string_view nodePattern, std::vector<std::string>& out);

}  // namespace hostfs
