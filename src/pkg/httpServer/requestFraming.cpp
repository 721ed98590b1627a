#include "pkg/httpServer/requestFraming.h"

#include <microhttpd.h>
#include <strings.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace httpserver {

namespace {

bool isToken(std::string_view k) {
  if (k.empty()) return false;
  for (char ch : k) {
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x80 || !(std::isalnum(u) || std::strchr("!#$%&'*+-.^_`|~", ch))) return false;
  }
  return true;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// libmicrohttpd (0.9.75) takes a field apart in place, in the bytes as they
// were received: the name, the colon (overwritten with a NUL), the blanks
// after it, then the value. A folded continuation line ("X-A: a" CRLF " b")
// is appended to the field's name ("X-Ab", the value stays "a"), which moves
// the name to memory of its own; a continuation of blanks only moves it
// without changing it. No option of the library refuses a fold, and the
// name it leaves is often a valid one, so the fold is seen by where the name
// lies: a name that is not right before its value did not come from one
// line. bound keeps the look within the header block.
bool nameBeforeValue(const char* key, size_t keySize, const char* value, size_t bound) {
  const auto nameEnd = reinterpret_cast<uintptr_t>(key) + keySize;
  const auto at = reinterpret_cast<uintptr_t>(value);
  if (at <= nameEnd || at - nameEnd > bound || key[keySize] != '\0') return false;
  for (const char* p = key + keySize + 1; p != value; ++p)
    if (*p != ' ' && *p != '\t') return false;
  return true;
}

struct Seen {
  size_t bound = 0;
  bool folded = false, badName = false;
  int lengths = 0;
  bool lengthBad = false, lengthsDiffer = false, te = false, teOther = false;
  std::string_view firstLength;
};

// A list ("5, 5") is several values in one header.
void addLengths(Seen& s, std::string_view v) {
  size_t pos = 0;
  while (pos <= v.size()) {
    const size_t comma = v.find(',', pos);
    std::string_view one = v.substr(pos, comma == std::string_view::npos ? v.npos : comma - pos);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    uint64_t n = 0;
    auto r = std::from_chars(one.data(), one.data() + one.size(), n);
    if (one.empty() || r.ec != std::errc() || r.ptr != one.data() + one.size()) s.lengthBad = true;
    if (s.lengths++ == 0) s.firstLength = one;
    else if (one != s.firstLength) s.lengthsDiffer = true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
}

MHD_Result look(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize) {
  auto& s = *static_cast<Seen*>(cls);
  std::string_view k(key ? key : "", key ? keySize : 0), v(value ? value : "", value ? valueSize : 0);
  if (!key || !value || !nameBeforeValue(key, keySize, value, s.bound)) {
    s.folded = true;
    return MHD_NO;
  }
  if (!isToken(k)) {
    s.badName = true;
    return MHD_NO;
  }
  if (equalNoCase(k, "Content-Length")) {
    addLengths(s, v);
  } else if (equalNoCase(k, "Transfer-Encoding")) {
    s.te = true;
    if (!equalNoCase(v, "chunked")) s.teOther = true;
  } else if (k.size() > 14 && (strncasecmp(key, "content-length", 14) == 0 ||
                               (k.size() > 17 && strncasecmp(key, "transfer-encoding", 17) == 0))) {
    // The name a fold onto a framing field leaves behind, should the fold
    // ever keep the name in place.
    s.folded = true;
    return MHD_NO;
  }
  return MHD_YES;
}

}  // namespace

bool RefuseFraming(MHD_Connection* c, size_t headerBytes, Answer& a) {
  Seen s;
  s.bound = headerBytes;
  MHD_get_connection_values_n(c, MHD_HEADER_KIND, &look, &s);
  if (s.folded) a = {400, "Bad Request: folded header line\n", true};
  else if (s.badName) a = {400, "Bad Request: white space or an invalid byte in a header name\n", true};
  else if (s.lengthBad) a = {400, "Bad Request: invalid Content-Length\n", true};
  else if (s.lengthsDiffer) a = {400, "Bad Request: conflicting Content-Length headers\n", true};
  else if (s.te && s.lengths > 0) a = {400, "Bad Request: Content-Length together with Transfer-Encoding\n", true};
  else if (s.teOther) a = {501, "Not Implemented: transfer coding other than chunked\n", true};
  else return false;
  return true;
}

}  // namespace httpserver
