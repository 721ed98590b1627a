#pragma once
// Small text helpers shared by collectors that read one-value sysfs files.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/orvCore/error.h"

namespace collectors {

// s without leading and trailing ASCII white space.
inline std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal signed 64-bit integer with optional sign and nothing else; the
// error reads "strconv.ParseInt: parsing \"<s>\": invalid syntax" (or
// "value out of range"), the form administrators know from the log.
inline orv::Error ParseInt64(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](const char* why) {
    return orv::Error("strconv.ParseInt: parsing \"" + std::string(s) + "\": " + why);
  };
  if (digits.empty()) return fail("invalid syntax");
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (p != digits.data() + digits.size()) return fail("invalid syntax");
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc()) return fail("invalid syntax");
  if (!neg && mag > static_cast<uint64_t>(INT64_MAX)) return fail("value out of range");
  if (neg && mag > static_cast<uint64_t>(INT64_MAX) + 1) return fail("value out of range");
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return {};
}

// A decimal floating-point number (optional sign, fraction, exponent) and
// nothing else. Not-a-number and infinities are refused: no sensor reading
// is one, and no sink could write it.
inline bool ParseFloat64(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace collectors
