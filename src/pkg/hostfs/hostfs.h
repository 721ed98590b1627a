#pragma once
// Every /proc and /sys path the daemon reads goes through here, so that a
// test can point the whole process at a fixture tree (SetRoot).

#include <string>
#include <string_view>
#include <vector>

#include "pkg/orvCore/error.h"

namespace hostfs {

// Sets the directory that stands for "/" (empty: the real root). Meant for
// start-up and tests, before collectors run.
void SetRoot(std::string root);
const std::string& Root();

// The path to open for an absolute node path such as "/proc/stat".
std::string Path(std::string_view nodePath);

// Reads a whole (small) file into buf, reusing its storage. Returns false
// when the file cannot be opened or read; errno tells why.
bool ReadFile(std::string_view nodePath, std::string& buf);

// Whether the node path exists / is readable.
bool Exists(std::string_view nodePath);
bool Readable(std::string_view nodePath);

// The node paths matching a shell-style pattern such as
// "/sys/class/hwmon/*/temp*_input", sorted; no match leaves out empty and is
// no error. out is replaced.
orv::Error Glob(std::string_view nodePattern, std::vector<std::string>& out);

}  // namespace hostfs
