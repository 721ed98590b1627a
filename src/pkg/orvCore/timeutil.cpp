/*
 * Converts durations and points in time to text, and parses durations back. ParseDuration adds up
 * number and unit pairs in unsigned nanoseconds, checking against the signed 64-bit limit at each
 * step, and applies the sign last. FormatDuration picks one small unit below a second and hours,
 * minutes and seconds from there on, with fmtFrac writing the decimals. The three time formatters
 * share toLocal, which splits a time into local calendar fields and nanoseconds, so their output
 * depends on the process's time zone.
 */
#include "pkg/orvCore/timeutil.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace orvcore {

namespace {

struct UnitEntry {
  std::string_view name;
  uint64_t ns;
};

// Names are matched whole, so the order of entries is free and "ms" is never taken for "m". No
// entry may be 0, which the parser uses for an unknown unit.
constexpr UnitEntry kUnits[] = {
    {"ns", 1ULL},
    {"us", 1000ULL},
    {"\xC2\xB5s", 1000ULL},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000ULL},  // U+03BC Greek mu
    {"ms", 1000000ULL},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

}  // namespace

std::optional<Duration> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; as the sign is already gone, "-0" passes too.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // Only the first round can fail here, on text such as "h" or "+-5s", because the unit scan
    // below stops at a digit or a point.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool anyDigits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      anyDigits = true;
      // Checked before multiplying, so that whole * 10 plus a digit still fits in 64 unsigned
      // bits.
      if (whole > (kMax) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMax) return std::nullopt;
    }
    // Fraction: keep up to 18 significant digits, enough for nanosecond precision.
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool fracDigits = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        fracDigits = true;
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // ".5s" and "5.s" are both accepted, but a lone point is not a number.
    if (!anyDigits && !fracDigits) return std::nullopt;
    s.remove_prefix(i);
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // Catches a number without a unit, as in "5", and a second point, as in "1.2.3s".
    if (u == 0) return std::nullopt;
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    for (const auto& e : kUnits) {
      if (e.name == unitName) {
        unit = e.ns;
        break;
      }
    }
    if (unit == 0) return std::nullopt;
    // Dividing the limit avoids overflow in the product below; the unit is known not to be 0 by
    // now.
    if (whole > kMax / unit) return std::nullopt;
    uint64_t v = whole * unit;
    if (frac > 0) {
      // frac/scale * unit without overflow: long double keeps 64 bits of mantissa.
      long double f = static_cast<long double>(frac) * static_cast<long double>(unit) /
                      static_cast<long double>(scale);
      // For "1.5s", frac is 5 and scale 10, which adds 500000000 to 1000000000. Anything below a
      // nanosecond is cut off.
      v += static_cast<uint64_t>(f);
      if (v > kMax) return std::nullopt;
    }
    total += v;
    // Both terms are at most kMax, so their sum cannot wrap before this test. The limit also means
    // that negating r below cannot overflow.
    if (total > kMax) return std::nullopt;
  }
  int64_t r = static_cast<int64_t>(total);
  return Duration(neg ? -r : r);
}

namespace {

// Writes v/10^prec with trailing fraction zeros removed, Go style.
void fmtFrac(std::string& out, uint64_t v, int prec) {
  // digits of v as at least prec+1 digits
  std::string digits = fmt::format("{}", v);
  // Pads so that at least one digit stands before the point: 500000000 with prec 9 becomes
  // "0500000000" and prints as 0.5, while 0 prints as just "0".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
  std::string intPart = digits.substr(0, digits.size() - static_cast<size_t>(prec));
  std::string fracPart = digits.substr(digits.size() - static_cast<size_t>(prec));
  while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
  out += intPart;
  if (!fracPart.empty()) {
    out += '.';
    out += fracPart;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The smallest int64_t has no positive counterpart, so 1 is added before negating and put back
  // once the value is unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (neg) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += fmt::format("{}ns", u);
    } else if (u < 1000000ULL) {
      // 1500 ns splits into "1" and "500" and prints as 1.5 with the unit after it.
      fmtFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      fmtFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secsTotal = u / 1000000000ULL;
  uint64_t nanos = u % 1000000000ULL;
  // Hours are the largest unit and do not roll over into days: 25 hours give "25h0m0s".
  uint64_t h = secsTotal / 3600;
  uint64_t m = (secsTotal / 60) % 60;
  uint64_t sec = secsTotal % 60;
  if (h > 0) out += fmt::format("{}h", h);
  // Minutes are kept at zero once hours are shown, as in "1h0m5s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  fmtFrac(out, sec * 1000000000ULL + nanos, 9);
  out += 's';
  return out;
}

namespace {

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

LocalParts toLocal(Time t) {
  LocalParts p;
  int64_t ns = UnixNano(t);
  int64_t sec = ns / 1000000000LL;
  int64_t rem = ns % 1000000000LL;
  // Division rounds toward zero, so times before the epoch need a step back: -1 ns becomes second
  // -1 with 999999999 ns, which keeps the fraction positive.
  if (rem < 0) {
    rem += 1000000000LL;
    sec -= 1;
  }
  time_t tt = static_cast<time_t>(sec);
  localtime_r(&tt, &p.tm);
  p.nanos = static_cast<long>(rem);
  return p;
}

std::string offsetText(const std::tm& tm, bool colon) {
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, so that hours and minutes divide as positive numbers: -12600
  // gives "-0330", or "-03:30" with the colon. Odd seconds are dropped.
  if (off < 0) off = -off;
  if (colon) return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  return fmt::format("{}{:02}{:02}", sign, off / 3600, (off / 60) % 60);
}

}  // namespace

std::string FormatTime(Time t) {
  LocalParts p = toLocal(t);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  if (p.nanos != 0) {
    // Leading zeros carry the place value: 5000000 ns becomes "005000000" and then ".005".
    std::string frac = fmt::format("{:09}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += ' ';
  out += offsetText(p.tm, false);
  out += ' ';
  // Without a zone name the numeric offset appears a second time, so the text keeps the same
  // number of fields.
  out += (p.tm.tm_zone != nullptr && p.tm.tm_zone[0] != '\0') ? p.tm.tm_zone : offsetText(p.tm, false);
  return out;
}

std::string FormatTimeRFC3339Nano(Time t) {
  LocalParts p = toLocal(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  if (p.nanos != 0) {
    std::string frac = fmt::format("{:09}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Goes by the offset and not the zone's name, so any local zone that is level with UTC at that
  // moment also gets Z.
  if (p.tm.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    out += offsetText(p.tm, true);
  }
  return out;
}

// Whole seconds only: the fraction is dropped, not rounded, and no zone is shown.
std::string FormatLogClock(Time t) {
  LocalParts p = toLocal(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

}  // namespace orvcore
