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
#include <string>
#include <string_view>

namespace lineprotocol::detail {

enum class Context : uint8_t { Measurement, Key };

// Writes s escaped for ctx to dst, which has room for 2 * s.size() bytes,
// and returns the end of what it wrote; nullptr when s cannot be carried:
// empty, not UTF-8, holding a control character, ending in a backslash, or
// (a measurement) beginning with "#", which would read as a comment.
char* EscapeName(char* dst, std::string_view s, Context ctx);

// Writes s in double quotes with '"' and '\' escaped to dst, which has room
// for 2 * s.size() + 2 bytes; returns the end.
char* EscapeQuoted(char* dst, std::string_view s);

// The same, appended to a string. AppendName returns false (out unchanged)
// where EscapeName fails.
bool AppendName(std::string& out, std::string_view s, Context ctx);
void AppendQuoted(std::string& out, std::string_view s);

// Whether c is special (escaped with a backslash) in ctx.
constexpr bool IsSpecial(char c, Context ctx) {
  return c == ',' || c == ' ' || (c == '=' && ctx == Context::Key);
}

}  // namespace lineprotocol::detail
