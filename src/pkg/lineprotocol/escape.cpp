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
  if (!orv::IsValidUTF8(s)) return false;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return true;
}

}  // namespace

char* EscapeName(char* dst, std::string_view s, Context ctx) {
  if (s.empty() || s.back() == '\\') return nullptr;
  if (ctx == Context::Measurement && s.front() == '#') return nullptr;
  const auto& table = ctx == Context::Measurement ? kMeasurementTable : kKeyTable;
  const size_t n = s.size();
  const char* src = s.data();
  // Nearly every name is plain ASCII: one branch-free test over all bytes,
  // then a single copy.
  uint8_t any = kPlain;
  for (size_t i = 0; i < n; ++i) any |= table[static_cast<unsigned char>(src[i])];
  if (any == kPlain) {
    std::memcpy(dst, src, n);
    return dst + n;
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
          if (next == kSpecial || next == kBackslash) *dst++ = '\\';
          break;
        }
      }
    }
    *dst++ = c;
  }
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
