/*
 * Stateless helpers that take a reading's time stamps, split a line into views, and ask the kernel
 * about mount changes without waiting.
 */
#include "collectors/collectorToolkit.h"

#include <poll.h>

#include "pkg/orvCore/numparse.h"

namespace collectors::support {

ReadTime SystemNow() { return ReadTime{orvcore::Now(), std::chrono::steady_clock::now()}; }

void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  orvcore::ForEachField(line, [&](std::string_view f) { out.push_back(f); });
}

bool MountTableUnchanged(int fd) {
  if (fd < 0) return false;
  struct pollfd p{fd, POLLPRI, 0};
  // Only 0 means unchanged: 1 is a change or an error flag, -1 a failed poll.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace collectors::support
