/*
 * Writes names and quoted texts in escaped form into space the caller has reserved. A name is
 * first tested whole and copied unchanged if nothing in it needs work; otherwise a byte loop,
 * driven by tables built at compile time, adds backslashes or gives up with a null result. The two
 * append functions grow a string to the worst case, let the pointer versions write into it, then
 * cut it back to the returned end.
 */
#include "pkg/lineprotocol/escape.h"

#include <array>
#include <cstring>

#include "pkg/orvCore/textform.h"

namespace lineprotocol::detail {

namespace {

// Byte classes for the escaping loop.
enum : uint8_t { kPlain = 0, kSpecial = 1, kBackslash = 2, kControl = 3, kHigh = 4 };

constexpr std::array<uint8_t, 256> makeTable(Context ctx) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == 0x7f) t[c] = kControl;
    else if (c >= 0x80) t[c] = kHigh;
    else if (c == '\\') t[c] = kBackslash;
    else if (IsSpecial(static_cast<char>(c), ctx)) t[c] = kSpecial;
    else t[c] = kPlain;
  }
  return t;
}

constexpr auto kMeasurementTable = makeTable(Context::Measurement);
constexpr auto kKeyTable = makeTable(Context::Key);

// Non-ASCII texts must be UTF-8 without C1 control characters (U+0080 to
// U+009F, encoded as 0xC2 0x80..0x9F).
bool validHigh(std::string_view s) {
  if (!orvcore::IsValidUTF8(s)) return false;
  // In valid UTF-8 the byte 0xC2 occurs only as a lead byte, so this pair scan cannot match inside
  // another character. U+0085 (C2 85) is refused, U+00A0 (C2 A0) passes.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return true;
}

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint64_t load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

}  // namespace

char* EscapeNameFull(char* dst, std::string_view s, Context ctx) {
  // A trailing backslash would escape the separator written after the name: a key ending in one,
  // followed by "=", would read on into the value.
  if (s.empty() || s.back() == '\\') return nullptr;
  if (ctx == Context::Measurement && s.front() == '#') return nullptr;
  const auto& table = ctx == Context::Measurement ? kMeasurementTable : kKeyTable;
  const size_t n = s.size();
  const char* src = s.data();
  // Plain ASCII is tested a word at a time, with an overlapping load
  // instead of a byte loop for the tail, and copied the same way.
  if (n >= 8) {
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) any |= NeedsEscapeWork(load8(src + i), ctx);
    // With n = 13 the loop covers bytes 0 to 7 and this load bytes 5 to 12.
    if (i < n) any |= NeedsEscapeWork(load8(src + n - 8), ctx);
    if (any == 0) {
      for (i = 0; i + 8 <= n; i += 8) std::memcpy(dst + i, src + i, 8);
      if (i < n) std::memcpy(dst + n - 8, src + n - 8, 8);
      return dst + n;
    }
  } else if (n >= 4) {
    const uint32_t lo = static_cast<uint32_t>(load4(src));
    const uint32_t hi = static_cast<uint32_t>(load4(src + n - 4));
    if (NeedsEscapeWork(lo | (static_cast<uint64_t>(hi) << 32), ctx) == 0) {
      std::memcpy(dst, &lo, 4);
      std::memcpy(dst + n - 4, &hi, 4);
      return dst + n;
    }
  } else {
    // kPlain is 0, so the ORed classes stay 0 only if every byte is plain.
    uint8_t any = kPlain;
    for (size_t i = 0; i < n; ++i) any |= table[static_cast<unsigned char>(src[i])];
    if (any == kPlain) {
      for (size_t i = 0; i < n; ++i) dst[i] = src[i];
      return dst + n;
    }
  }
  bool high = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = src[i];
    const uint8_t cls = table[static_cast<unsigned char>(c)];
    if (cls != kPlain) {
      switch (cls) {
        case kHigh: high = true; break;
        case kControl: return nullptr;
        case kSpecial: *dst++ = '\\'; break;
        case kBackslash: {
          // s does not end in a backslash, so src[i + 1] exists.
          const uint8_t next = table[static_cast<unsigned char>(src[i + 1])];
          // Before a plain byte the backslash stays single, so a\b is unchanged; a\,b becomes
          // a\\\,b, one added here and one by the comma's own turn.
          if (next == kSpecial || next == kBackslash) *dst++ = '\\';
          break;
        }
      }
    }
    *dst++ = c;
  }
  // Checked once over the source, after dst has been written; on null its contents must be
  // discarded.
  if (high && !validHigh(s)) return nullptr;
  return dst;
}

char* EscapeQuoted(char* dst, std::string_view s) {
  *dst++ = '"';
  for (const char c : s) {
    if (c == '"' || c == '\\') *dst++ = '\\';
    *dst++ = c;
  }
  *dst++ = '"';
  return dst;
}

bool AppendName(std::string& out, std::string_view s, Context ctx) {
  const size_t old = out.size();
  // Every byte may gain a backslash, hence twice the size. The resize can move the storage, so s
  // must not point into out.
  out.resize(old + 2 * s.size());
  char* end = EscapeName(out.data() + old, s, ctx);
  out.resize(end ? static_cast<size_t>(end - out.data()) : old);
  return end != nullptr;
}

void AppendQuoted(std::string& out, std::string_view s) {
  const size_t old = out.size();
  out.resize(old + 2 * s.size() + 2);
  char* end = EscapeQuoted(out.data() + old, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace lineprotocol::detail
