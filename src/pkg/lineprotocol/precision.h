#pragma once
// Time stamp precision of line protocol: the unit of the integer time stamp
// at the end of a line, as a count of nanoseconds.

#include <cstdint>

namespace lineprotocol {

enum class Precision : int64_t {
  Nanosecond = 1,
  Microsecond = 1000,
  Millisecond = 1000000,
  Second = 1000000000,
  Minute = 60000000000,
  Hour = 3600000000000,
};

inline int64_t Nanoseconds(Precision p) { return static_cast<int64_t>(p); }

}  // namespace lineprotocol
