#pragma once
// Pieces shared by the collectors that parse /proc and /sys text beyond the
// number parsing of orvCore: field splitting into reused views, parsing of a
// collector's JSON block, and the clock of a reading, which tests replace to
// check rates over a known interval.

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"

namespace collectors::support {

// The moment of one reading: wall-clock for the records' time stamps, the
// monotonic clock for the interval between two readings, so that a clock
// step does not distort a rate.
struct ReadTime {
  orv::Time wall{};
  std::chrono::steady_clock::time_point mono{};
};
using Clock = std::function<ReadTime()>;
ReadTime SystemNow();

// Seconds from a to b on the monotonic clock.
inline double SecondsBetween(const ReadTime& a, const ReadTime& b) {
  return std::chrono::duration<double>(b.mono - a.mono).count();
}

// Splits line at runs of white space into out (cleared first, storage kept);
// the views point into line.
void SplitFields(std::string_view line, std::vector<std::string_view>& out);

// Parses a collector's raw JSON block into an object: blank text and null
// give an empty object (all defaults); any other non-object is an error.
orv::Error ParseConfigObject(std::string_view raw, nlohmann::json& out);

}  // namespace collectors::support
