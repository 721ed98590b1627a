/*
 * Text, number, error and configuration helpers shared by collectors. The integer parsers both go
 * through parseSigned, which handles sign and base and leaves the digits to accumulate; their
 * ParseResult can be turned into a message by ParseErrorText. The splitting and trimming functions
 * return views into the caller's text, so that text must outlive the results.
 */
#include "collectors/readSupport.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "pkg/orvCore/jsonConfig.h"

namespace collectors::support {

ReadTime SystemNow() { return ReadTime{orv::Now(), std::chrono::steady_clock::now()}; }

namespace {
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Accumulates digits of the given base; false on a non-digit or overflow of
// the magnitude limit.
ParseResult accumulate(std::string_view digits, unsigned base, uint64_t limit, uint64_t& out) {
  // Also rejects a lone sign or a bare "0x", since the caller has already stripped those.
  if (digits.empty()) return ParseResult::Syntax;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return ParseResult::Syntax;
    if (d >= base) return ParseResult::Syntax;
    // After an overflow the scan goes on without adding, so that a bad character further along
    // still yields Syntax instead of Range.
    if (!overflow) {
      // Tests v * base + d > limit without computing it, as the product could wrap. With base 10
      // and limit 9223372036854775807, v = 922337203685477580 accepts the digit 7 but not 8.
      if (v > (limit - d) / base) overflow = true;
      else v = v * base + d;
    }
  }
  if (overflow) return ParseResult::Range;
  out = v;
  return ParseResult::Ok;
}

// Writes out only on success. With prefixed set, "-0x10" gives -16 and "017" gives 15, while "08"
// is a syntax error because a leading zero selects base 8; a single "0" stays decimal.
ParseResult parseSigned(std::string_view s, bool prefixed, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (prefixed && s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // The negative side reaches one further, so that the smallest int64_t can be parsed.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t mag = 0;
  ParseResult r = accumulate(s, base, limit, mag);
  if (r != ParseResult::Ok) return r;
  // Two's complement negation of the magnitude, without signed overflow.
  out = neg ? static_cast<int64_t>(~mag + 1) : static_cast<int64_t>(mag);
  return ParseResult::Ok;
}
}  // namespace

// Runs of whitespace count as one separator and produce no empty fields: "  a  b " gives "a" and
// "b", and a blank line gives an empty list.
void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && isSpace(line[i])) ++i;
    if (i == n) break;
    size_t j = i;
    while (j < n && !isSpace(line[j])) ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// cut is a set of characters, not a substring: trimming "yxay" with "xy" leaves "a".
std::string_view Trim(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

ParseResult ParseInt64(std::string_view s, int64_t& out) { return parseSigned(s, false, out); }
ParseResult ParseInt64Prefixed(std::string_view s, int64_t& out) { return parseSigned(s, true, out); }

// Meant for failed results only: anything other than Range, even Ok, is worded as invalid syntax.
std::string ParseErrorText(std::string_view s, ParseResult r) {
  std::string m = "parsing \"";
  m += s;
  m += r == ParseResult::Range ? "\": value out of range" : "\": invalid syntax";
  return m;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string m = msg ? msg : "unknown error";
  // Lowers the first letter so the text can follow a prefix, as in "no such file or directory",
  // but leaves a word starting with two capitals, such as "RPC", alone.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += ErrnoText(err);
  return m;
}

// Blank text and a JSON null both become an empty object, so on success the caller can look up
// keys without checking the type. Other non-object values, such as an array, are errors.
orv::Error ParseConfigObject(std::string_view raw, nlohmann::json& out) {
  if (TrimSpace(raw).empty()) {
    out = nlohmann::json::object();
    return {};
  }
  if (auto e = orvjson::Parse(raw, out)) return e;
  if (out.is_null()) {
    out = nlohmann::json::object();
    return {};
  }
  if (!out.is_object())
    return orv::Error(std::string("json: cannot unmarshal ") + out.type_name() + " into collector configuration");
  return {};
}

}  // namespace collectors::support
