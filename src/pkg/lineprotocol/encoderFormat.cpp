#include "pkg/lineprotocol/encoderFormat.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace lineprotocol::detail {

namespace {

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int digitCount(uint64_t v) {
  int n = 1;
  for (;;) {
    if (v < 10) return n;
    if (v < 100) return n + 1;
    if (v < 1000) return n + 2;
    if (v < 10000) return n + 3;
    v /= 10000;
    n += 4;
  }
}

// Writes the n decimal digits of v at dst.
inline void writeDigits(char* dst, uint64_t v, int n) {
  char* p = dst + n;
  while (v >= 100) {
    const unsigned r = static_cast<unsigned>(v % 100);
    v /= 100;
    p -= 2;
    std::memcpy(p, kPairs + 2 * r, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
}

}  // namespace

// Exactly eight digits of v < 10^8; the four pairs do not wait on each other.
inline void write8(char* dst, uint32_t v) {
  const uint32_t a = v / 10000, b = v % 10000;
  std::memcpy(dst, kPairs + 2 * (a / 100), 2);
  std::memcpy(dst + 2, kPairs + 2 * (a % 100), 2);
  std::memcpy(dst + 4, kPairs + 2 * (b / 100), 2);
  std::memcpy(dst + 6, kPairs + 2 * (b % 100), 2);
}

// Time stamps have 19 digits: in eight-digit parts rather than a serial
// chain of 64-bit divisions.
char* WriteUint(char* dst, uint64_t v) {
  if (v < 100000000) {
    const int n = digitCount(v);
    writeDigits(dst, v, n);
    return dst + n;
  }
  const uint32_t low = static_cast<uint32_t>(v % 100000000);
  v /= 100000000;
  if (v < 100000000) {
    const int n = digitCount(v);
    writeDigits(dst, v, n);
    write8(dst + n, low);
    return dst + n + 8;
  }
  const uint32_t mid = static_cast<uint32_t>(v % 100000000);
  v /= 100000000;  // at most 1844
  const int n = digitCount(v);
  writeDigits(dst, v, n);
  write8(dst + n, mid);
  write8(dst + n + 8, low);
  return dst + n + 16;
}

char* WriteFloat(char* dst, double v) {
  if (std::signbit(v)) {
    *dst++ = '-';
    v = -v;
  }
  if (v == 0) {
    *dst++ = '0';
    return dst;
  }
  uint64_t sig;
  int exp;
  // Readings are mostly whole numbers or have a few decimals. When v is
  // m / 10^6 exactly as division rounds, with m below 10^15, "m" with six
  // decimals reads back as v, and no other text of at most 15 digits does:
  // so those are the shortest digits, without the general search.
  const double scaled = v * 1e6;
  uint64_t m = 0;
  if (v < 1e15 && static_cast<double>(static_cast<uint64_t>(v)) == v) {
    sig = static_cast<uint64_t>(v);
    exp = 0;
  } else if (scaled < 1e15 && (m = static_cast<uint64_t>(scaled + 0.5)) != 0 && static_cast<double>(m) / 1e6 == v) {
    sig = m;
    exp = -6;
  } else {
    // Shortest digits (Dragonbox, as fmt prints floats): v = sig * 10^exp.
    const auto dec = fmt::detail::dragonbox::to_decimal(v);
    sig = dec.significand;
    exp = dec.exponent;
  }
  char digits[20];
  int nd = digitCount(sig);
  writeDigits(digits, sig, nd);
  // Trailing zeros (the shortcuts leave them) belong to the exponent; on
  // the written digits that is a byte test each, not a division.
  while (nd > 1 && digits[nd - 1] == '0') {
    --nd;
    ++exp;
  }
  const int e10 = exp + nd - 1;  // exponent of the first digit
  if (e10 < -4 || e10 >= 6) {
    *dst++ = digits[0];
    if (nd > 1) {
      *dst++ = '.';
      std::memcpy(dst, digits + 1, static_cast<size_t>(nd - 1));
      dst += nd - 1;
    }
    *dst++ = 'e';
    *dst++ = e10 < 0 ? '-' : '+';
    const unsigned ae = static_cast<unsigned>(e10 < 0 ? -e10 : e10);
    if (ae >= 100) {
      *dst++ = static_cast<char>('0' + ae / 100);
      std::memcpy(dst, kPairs + 2 * (ae % 100), 2);
    } else {
      std::memcpy(dst, kPairs + 2 * ae, 2);
    }
    return dst + 2;
  }
  if (e10 < 0) {
    *dst++ = '0';
    *dst++ = '.';
    for (int k = -e10 - 1; k > 0; --k) *dst++ = '0';
    std::memcpy(dst, digits, static_cast<size_t>(nd));
    return dst + nd;
  }
  const int intDigits = e10 + 1;
  if (nd <= intDigits) {
    std::memcpy(dst, digits, static_cast<size_t>(nd));
    dst += nd;
    for (int k = intDigits - nd; k > 0; --k) *dst++ = '0';
    return dst;
  }
  std::memcpy(dst, digits, static_cast<size_t>(intDigits));
  dst += intDigits;
  *dst++ = '.';
  std::memcpy(dst, digits + intDigits, static_cast<size_t>(nd - intDigits));
  return dst + (nd - intDigits);
}

}  // namespace lineprotocol::detail
