#pragma once
// Time stamps and durations as the whole daemon uses them: wall-clock time
// with nanosecond resolution (zero means "not set") and signed 64-bit
// nanosecond durations parsed from texts such as "10s" or "1m30s".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvcore {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline Time Now() noexcept {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}
inline bool IsZero(Time t) noexcept { return t.time_since_epoch().count() == 0; }
inline int64_t UnixNano(Time t) noexcept { return t.time_since_epoch().count(); }
inline Time FromUnixNano(int64_t ns) noexcept { return Time(Duration(ns)); }
inline Time FromUnix(int64_t sec, int64_t nsec = 0) noexcept {
  return Time(Duration(sec * 1000000000LL + nsec));
}

// Parses a duration text: an optional sign, then one or more decimal numbers
// with optional fraction, each followed by a unit ("ns", "us", "µs", "ms",
// "s", "m", "h"). "0" alone is accepted. Returns nullopt when the text is no
// duration or overflows 64 bits.
std::optional<Duration> ParseDuration(std::string_view text);

// The default text form of a duration ("1m30s", "500ms", "0s").
std::string FormatDuration(Duration d);

// The default text form of a time stamp in local time:
// "2006-01-02 15:04:05.999999999 -0700 MST" (fraction without trailing zeros).
std::string FormatTime(Time t);

// RFC 3339 with nanoseconds in UTC offset form of local time, as point values use.
std::string FormatTimeRFC3339Nano(Time t);

// Local date and time as "2006/01/02 15:04:05", the log line prefix.
std::string FormatLogClock(Time t);

}  // namespace orvcore
