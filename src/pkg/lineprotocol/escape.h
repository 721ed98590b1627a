#pragma once
// Escaping shared by the encoders and the decoder, so that every text the
// encoders write reads back to the same bytes.
//
// Measurements escape "," and " "; tag keys, tag values and field keys also
// "=". A backslash is written doubled only where it would otherwise read as
// an escape (before a backslash or one of the context's special characters),
// so ordinary texts look as line protocol readers everywhere expect. Texts in
// field values escape '"' and every backslash.

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <string_view>

namespace lineprotocol::detail {

enum class Context : uint8_t { Measurement, Key };

// Writes s escaped for ctx to dst, which has room for 2 * s.size() bytes,
// and returns the end of what it wrote; nullptr when s cannot be carried:
// empty, not UTF-8, holding a control character, ending in a backslash, or
// (a measurement) beginning with "#", which would read as a comment.
inline char* EscapeName(char* dst, std::string_view s, Context ctx);
// EscapeName without its inline shortcut for short plain texts.
char* EscapeNameFull(char* dst, std::string_view s, Context ctx);

// Writes s in double quotes with '"' and '\' escaped to dst, which has room
// for 2 * s.size() + 2 bytes; returns the end.
char* EscapeQuoted(char* dst, std::string_view s);

// The same, appended to a string. AppendName returns false (out unchanged)
// where EscapeName fails.
[[nodiscard]] bool AppendName(std::string& out, std::string_view s, Context ctx);
void AppendQuoted(std::string& out, std::string_view s);

// Whether c is special (escaped with a backslash) in ctx.
constexpr bool IsSpecial(char c, Context ctx) {
  return c == ',' || c == ' ' || (c == '=' && ctx == Context::Key);
}

// Eight bytes at a time: whether any byte of w needs more than a plain copy
// in ctx (a special character, a backslash, a control character or a byte
// above ASCII). Exact as a whole-word test: a borrow only spreads upwards
// from a byte that is itself reported.
inline uint64_t NeedsEscapeWork(uint64_t w, Context ctx) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v; };
  // Bytes from 0x80 up, and bytes below 0x21 (controls and the space).
  uint64_t r = w | ((w - kOnes * 0x21) & ~w);
  r |= zeroByte(w ^ (kOnes * 0x7f)) | zeroByte(w ^ (kOnes * '\\')) | zeroByte(w ^ (kOnes * ','));
  if (ctx == Context::Key) r |= zeroByte(w ^ (kOnes * '='));
  return r & 0x8080808080808080ULL;
}

#if defined(__SSE2__)
// The same test over two words at once.
inline bool NeedsEscapeWork2(uint64_t lo, uint64_t hi, Context ctx) {
  const __m128i x = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  // As signed bytes, those below 0x21 are the controls, the space and every
  // byte from 0x80 up.
  __m128i r = _mm_cmplt_epi8(x, _mm_set1_epi8(0x21));
  r = _mm_or_si128(r, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7f)));
  r = _mm_or_si128(r, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  r = _mm_or_si128(r, _mm_cmpeq_epi8(x, _mm_set1_epi8(',')));
  if (ctx == Context::Key) r = _mm_or_si128(r, _mm_cmpeq_epi8(x, _mm_set1_epi8('=')));
  return _mm_movemask_epi8(r) != 0;
}
#else
inline bool NeedsEscapeWork2(uint64_t lo, uint64_t hi, Context ctx) {
  return (NeedsEscapeWork(lo, ctx) | NeedsEscapeWork(hi, ctx)) != 0;
}
#endif

// Nearly every name is short plain ASCII: tested in one or two words loaded
// so that they overlap rather than reach past the text, and copied the same
// way, without a call. A plain text never ends in a backslash, so only the
// measurement's "#" is left to test.
[[gnu::always_inline]] inline char* EscapeName(char* dst, std::string_view s, Context ctx) {
  const size_t n = s.size();
  const char* src = s.data();
  if (n == 0 || n > 16 || (ctx == Context::Measurement && src[0] == '#')) return EscapeNameFull(dst, s, ctx);
  if (n >= 8) {
    uint64_t lo, hi;
    std::memcpy(&lo, src, 8);
    std::memcpy(&hi, src + n - 8, 8);
    if (NeedsEscapeWork2(lo, hi, ctx)) return EscapeNameFull(dst, s, ctx);
    std::memcpy(dst, &lo, 8);
    std::memcpy(dst + n - 8, &hi, 8);
    return dst + n;
  }
  uint64_t w;
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, src, 4);
    std::memcpy(&hi, src + n - 4, 4);
    w = lo | (static_cast<uint64_t>(hi) << 32);
  } else {
    // One to three bytes: first, middle and last cover them; the word's
    // other bytes are a plain letter.
    w = static_cast<unsigned char>(src[0]) | (uint64_t{static_cast<unsigned char>(src[n / 2])} << 8) |
        (uint64_t{static_cast<unsigned char>(src[n - 1])} << 16) | 0x6161616161000000ULL;
  }
  if (NeedsEscapeWork2(w, w, ctx)) return EscapeNameFull(dst, s, ctx);
  if (n >= 4) {
    std::memcpy(dst, &w, 4);
    std::memcpy(dst + n - 4, reinterpret_cast<const char*>(&w) + 4, 4);
  } else {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
  return dst + n;
}

}  // namespace lineprotocol::detail
