#pragma once
// Small pieces shared by the collectors that parse /proc and /sys text:
// field splitting over views (no copies on the read path), Go-compatible
// integer parsing, OS error texts, and the clock of a reading, which tests
// replace to check rates over a known interval.

#include <chrono>
#include <functional>
#include <string>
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

// Splits line at runs of white space into out (cleared first); the views
// point into line.
void SplitFields(std::string_view line, std::vector<std::string_view>& out);

// Calls fn for each line of text (without its line end).
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string_view TrimSpace(std::string_view s);
std::string_view Trim(std::string_view s, std::string_view cut);

enum class ParseResult { Ok, Syntax, Range };
// A signed 64-bit integer in base 10 with an optional sign; the whole text
// must be the number.
ParseResult ParseInt64(std::string_view s, int64_t& out);
// The same, with the base taken from a prefix: 0x hex, 0o or a leading 0
// octal, 0b binary, else decimal.
ParseResult ParseInt64Prefixed(std::string_view s, int64_t& out);
// The error text of a failed parse: `parsing "12x": invalid syntax`.
std::string ParseErrorText(std::string_view s, ParseResult r);

// "open /proc/net/dev: no such file or directory": op, the path and the
// system's reason for errno err, as the OS layer words it.
std::string PathErrorText(std::string_view op, std::string_view path, int err);
// The system's reason for errno err, in lower case ("permission denied").
std::string ErrnoText(int err);

// Parses a collector's raw JSON block into an object: blank text and null
// give an empty object (all defaults); any other non-object is an error.
orv::Error ParseConfigObject(std::string_view raw, nlohmann::json& out);

}  // namespace collectors::support
