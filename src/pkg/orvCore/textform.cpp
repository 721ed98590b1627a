/*
 * Turns floats into text, and checks and quotes byte strings. Except for the plain form, floats go
 * through std::to_chars in scientific form, which finds the shortest digits that read back
 * exactly; those digits are then laid out without an exponent when it lies between -4 and 5. That
 * layout step exists twice, in appendShortest and in WriteFloat64, and both must change together
 * or their outputs will differ. NaN and infinities are handled beforehand, as their text has no
 * exponent to parse. Quote uses IsValidUTF8 to decide which multi-byte sequences it may copy.
 */
#include "pkg/orvCore/textform.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace orvcore {

namespace {

// Rewrites the shortest scientific form ("d.ddde±XX") produced by to_chars
// into the Go %v form.
void appendShortest(std::string& out, const char* first, const char* last) {
  std::string_view sci(first, static_cast<size_t>(last - first));
  size_t epos = sci.find('e');
  if (epos == std::string_view::npos) {  // inf/nan never come here
    out.append(sci);
    return;
  }
  int exp = 0;
  {
    std::string_view e = sci.substr(epos + 1);
    bool eneg = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    for (char c : e) exp = exp * 10 + (c - '0');
    if (eneg) exp = -exp;
  }
  // 1000000 arrives as "1e+06" and stays so, while 100000 ("1e+05") is written out in full.
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  std::string_view mant = sci.substr(0, epos);
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.remove_prefix(1);
  }
  // Room enough: the shortest form of a double has at most 17 significant digits.
  char digits[32];
  size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  if (neg) out += '-';
  if (exp < 0) {
    out += "0.";
    // "1.2e-04" has exponent -4, so three zeros follow the point: 0.00012. With exponent -1 there
    // are none, as in 0.5.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  // The exponent is one less than the digits before the point. "1.2345e+03" has 4 of them and
  // gives 1234.5; "1e+05" has 6, so its single digit is padded with five zeros.
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (nd <= intDigits) {
    out.append(digits, nd);
    out.append(intDigits - nd, '0');
  } else {
    out.append(digits, intDigits);
    out += '.';
    out.append(digits + intDigits, nd - intDigits);
  }
}

// handled tells the caller whether the text is complete; when it is false, nothing has been
// appended and v is finite.
template <class F>
void appendSpecialOr(std::string& out, F v, bool& handled) {
  handled = true;
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    handled = false;
  }
}

}  // namespace

void AppendFloat64(std::string& out, double v) {
  bool handled;
  appendSpecialOr(out, v, handled);
  if (handled) return;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  appendShortest(out, buf, r.ptr);
}

// Calls the float overload of to_chars on purpose: widened to double first, 0.1f would come out as
// 0.10000000149011612 instead of 0.1.
void AppendFloat32(std::string& out, float v) {
  bool handled;
  appendSpecialOr(out, v, handled);
  if (handled) return;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  appendShortest(out, buf, r.ptr);
}

// Writes no terminating zero; the caller must provide the room and use the returned end to know
// the length.
char* WriteFloat64(char* p, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    const char* t = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    while (*t) *p++ = *t++;
    return p;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // A finite value in scientific form has an 'e' in its text, so epos needs no check here.
  size_t epos = sci.find('e');
  int exp = 0;
  {
    std::string_view e = sci.substr(epos + 1);
    bool eneg = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    for (char c : e) exp = exp * 10 + (c - '0');
    if (eneg) exp = -exp;
  }
  if (exp < -4 || exp >= 6) {
    std::memcpy(p, sci.data(), sci.size());
    return p + sci.size();
  }
  std::string_view mant = sci.substr(0, epos);
  if (!mant.empty() && mant[0] == '-') {
    *p++ = '-';
    mant.remove_prefix(1);
  }
  char digits[32];
  size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  // Same layout as in appendShortest, with the sign already written.
  if (exp < 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = 0; i < -exp - 1; ++i) *p++ = '0';
    std::memcpy(p, digits, nd);
    return p + nd;
  }
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (nd <= intDigits) {
    std::memcpy(p, digits, nd);
    p += nd;
    for (size_t i = nd; i < intDigits; ++i) *p++ = '0';
    return p;
  }
  std::memcpy(p, digits, intDigits);
  p += intDigits;
  *p++ = '.';
  std::memcpy(p, digits + intDigits, nd - intDigits);
  return p + (nd - intDigits);
}

std::string FormatFloat64(double v) {
  std::string s;
  AppendFloat64(s, v);
  return s;
}

std::string FormatFloat32(float v) {
  std::string s;
  AppendFloat32(s, v);
  return s;
}

void AppendFloat64Plain(std::string& out, double v) {
  bool handled;
  appendSpecialOr(out, v, handled);
  if (handled) return;
  // Fixed notation can be long: 5e-324 takes 326 characters, and the largest double has 309
  // digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Decodes each sequence to its code point, as the bit patterns alone do not settle validity. E2 82
// AC gives 0x20AC. Empty input is valid.
bool IsValidUTF8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses values written with more bytes than they need (C0 80 decodes to 0), values past the
    // Unicode range, and surrogates.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Works on unsigned bytes, because bytes from 0x80 up would be negative where char is signed and
// would pass as control characters.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c >= 0x80) {
          // Keep valid UTF-8 sequences, escape stray bytes.
          size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
          if (len == 2 && c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            // C1 control characters are not printable either.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
            i += 1;
          } else if (len != 0 && i + len <= s.size() && IsValidUTF8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            // The loop's own ++i accounts for the last byte of the sequence.
            i += len - 1;
          } else {
            // Only this one byte is escaped; the next is judged afresh, so a broken sequence does
            // not swallow valid text after it.
            out += fmt::format("\\x{:02x}", c);
          }
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace orvcore
