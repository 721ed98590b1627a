/*
 * Pairs the wall and monotonic clocks for a reading, and splits lines into a caller-owned vector
 * of views.
 */
#include "collectors/collectorToolkit.h"

#include "pkg/orvCore/numparse.h"

namespace collectors::support {

ReadTime SystemNow() { return ReadTime{orv::Now(), std::chrono::steady_clock::now()}; }

void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  orv::ForEachField(line, [&](std::string_view f) { out.push_back(f); });
}

}  // namespace collectors::support
