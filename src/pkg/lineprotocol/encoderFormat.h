#pragma once
// Number forms of the line protocol encoders, written straight into room
// the caller has reserved. They run once per field and time stamp on the
// sinks' hot path, so they avoid the general text helpers' detours.

#include <cstddef>
#include <cstdint>

namespace lineprotocol::detail {

// Room WriteFloat needs at most ("-1.2345678901234567e-308").
constexpr size_t kFloatRoom = 32;
// Room WriteInt / WriteUint need at most (sign and 20 digits).
constexpr size_t kIntRoom = 21;

// A finite float in the shortest digits that read back exactly, in exponent
// form when the decimal exponent is below -4 or at least 6 (0.5, 1e+06,
// 1.5e-05, -0); returns the end.
char* WriteFloat(char* dst, double v);

char* WriteUint(char* dst, uint64_t v);
inline char* WriteInt(char* dst, int64_t v) {
  if (v < 0) {
    *dst++ = '-';
    return WriteUint(dst, 0 - static_cast<uint64_t>(v));
  }
  return WriteUint(dst, static_cast<uint64_t>(v));
}

}  // namespace lineprotocol::detail
