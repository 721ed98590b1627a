#pragma once
// Confirmed false positives of the compiler, silenced only at the sites that
// show them.
//
// GCC 12 at -O2 and -O3 reports a memcpy or memset out of bounds or
// overlapping (-Warray-bounds, -Wstringop-overflow, -Wrestrict) inside
// std::string's inlined members, mostly operator+ joining a temporary string
// with a literal, or a short literal assigned, where the code is correct (the
// analysis follows a path the string's own size checks rule out; GCC's bugs
// 105329 and 105651, fixed in GCC 13). Code that can say the same without
// the pattern (append, fmt::format) does; a statement that cannot is wrapped:
//
//   ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
//   const std::string pattern = std::string(kDir) + "/node";
//   ORV_GCC12_STRING_FALSE_POSITIVE_END

#if defined(__GNUC__) && !defined(__clang__)
#define ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN                                    \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Warray-bounds\"") \
      _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define ORV_GCC12_STRING_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
#define ORV_GCC12_STRING_FALSE_POSITIVE_END
#endif
