#pragma once
// Number parsing for kernel text files: strict conversions of a whole
// string_view, without allocation on success. The error texts have the form
// `parsing "12x": invalid syntax` / `parsing "9...9": value out of range`.

#include <cstdint>
#include <string_view>

#include "pkg/orvCore/error.h"

namespace orvcore {

// White space (blank, tab, newline, CR, VT, FF) stripped at both ends.
std::string_view TrimSpace(std::string_view s) noexcept;

// A signed 64-bit integer with an optional sign. base 10: decimal digits only;
// base 0: the prefixes 0x, 0o, 0b and a leading 0 (octal) choose the base.
Error ParseInt64(std::string_view s, int base, int64_t& out);

// A 64-bit float in decimal or exponent form, with optional sign; "inf",
// "infinity" and "nan" in any case are accepted too.
Error ParseFloat64(std::string_view s, double& out);

// Calls f(word) for each run of characters that are not white space.
template <class F>
inline void ForEachField(std::string_view s, F&& f) {
  size_t i = 0, n = s.size();
  while (i < n) {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
    size_t b = i;
    while (i < n && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
    if (i > b) f(s.substr(b, i - b));
  }
}

// Calls f(line) for each line of s (without its "\n"); a last line without
// "\n" counts too, an empty tail does not.
template <class F>
inline void ForEachLine(std::string_view s, F&& f) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) nl = s.size();
    f(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

}  // namespace orvcore
