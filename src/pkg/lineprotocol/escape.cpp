#include "pkg/lineprotocol/escape.h"

#include <array>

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

bool AppendName(std::string& out, std::string_view s, Context ctx) {
  if (s.empty() || s.back() == '\\') return false;
  if (ctx == Context::Measurement && s.front() == '#') return false;
  const auto& table = ctx == Context::Measurement ? kMeasurementTable : kKeyTable;
  bool high = false;
  size_t run = 0;  // start of the bytes not yet appended
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t cls = table[static_cast<unsigned char>(s[i])];
    if (cls == kPlain) continue;
    switch (cls) {
      case kHigh: high = true; break;
      case kControl: return false;
      case kSpecial:
        out.append(s.data() + run, i - run);
        out += '\\';
        run = i;  // the special byte itself goes out with the next run
        break;
      case kBackslash: {
        // s does not end in a backslash, so s[i + 1] exists.
        const uint8_t next = table[static_cast<unsigned char>(s[i + 1])];
        if (next == kSpecial || next == kBackslash) {
          out.append(s.data() + run, i - run);
          out += '\\';
          run = i;
        }
        break;
      }
    }
  }
  out.append(s.data() + run, n - run);
  return !high || validHigh(s);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\\') {
      out.append(s.data() + run, i - run);
      out += '\\';
      run = i;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace lineprotocol::detail
