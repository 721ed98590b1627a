/*
 * Converts whole strings to numbers: a stray character anywhere, white space included, is a syntax
 * error, so callers trim first. Both parsers write out only on success and quote the full input,
 * sign included, in their errors.
 */
#include "pkg/orvCore/numparse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "pkg/orvCore/textform.h"

namespace orvcore {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Error numError(std::string_view s, const char* what) {
  std::string m = "parsing ";
  m += Quote(s);
  m += ": ";
  m += what;
  return Error(std::move(m));
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base up to 36, so the caller's dv >= base test refuses the character.
  return 99;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) noexcept {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

Error ParseInt64(std::string_view s, int base, int64_t& out) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (base == 0) {
    base = 10;
    // A lone "0" stays decimal; "010" is 8, and "0x" leaves no digits and fails below.
    if (d.size() >= 2 && d[0] == '0') {
      char p = d[1];
      if (p == 'x' || p == 'X') base = 16, d.remove_prefix(2);
      else if (p == 'o' || p == 'O') base = 8, d.remove_prefix(2);
      else if (p == 'b' || p == 'B') base = 2, d.remove_prefix(2);
      else base = 8, d.remove_prefix(1);
    }
  }
  if (d.empty()) return numError(s, "invalid syntax");
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  bool overflow = false;
  for (char c : d) {
    int dv = digitValue(c);
    if (dv >= base) return numError(s, "invalid syntax");
    if (!overflow) {
      // Tests before multiplying, so v cannot wrap. For 9223372036854775808 the last digit
      // compares 922337203685477580 with (limit - 8) / 10, which is 922337203685477579: overflow.
      // With a minus sign the limit is one higher and it fits. The loop still runs on, so a later
      // bad digit is reported as a syntax error.
      if (v > (limit - static_cast<uint64_t>(dv)) / static_cast<uint64_t>(base)) overflow = true;
      else v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(dv);
    }
  }
  if (overflow) return numError(s, "value out of range");
  // Negating while unsigned lets the magnitude 2^63 become the smallest int64_t without signed
  // overflow.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return {};
}

Error ParseFloat64(std::string_view s, double& out) {
  std::string_view d = s;
  // from_chars takes a leading '-' but no '+'.
  bool plus = !d.empty() && d[0] == '+';
  if (plus) d.remove_prefix(1);
  // Without the second test "+-5" would parse as -5.
  if (d.empty() || (plus && d[0] == '-')) return numError(s, "invalid syntax");
  double v = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), v, std::chars_format::general);
  // Checked before the range, so "1e999x" is a syntax error and "1e999" is out of range.
  if (ptr != d.data() + d.size()) return numError(s, "invalid syntax");
  if (ec == std::errc::invalid_argument) return numError(s, "invalid syntax");
  if (ec == std::errc::result_out_of_range) return numError(s, "value out of range");
  out = v;
  return {};
}

}  // namespace orvcore
