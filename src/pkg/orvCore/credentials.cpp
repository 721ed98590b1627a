/*
 * Checks an Authorization value against the configured user, password and token, and builds such a
 * value for a client. Accepts takes the header apart, by DecodeBase64 for Basic or by cutting the
 * prefix for Bearer and Token, puts user, password and token each through ConstantTimeEqual, and
 * joins the results afterwards. Header goes the other way through EncodeBase64.
 */
#include "pkg/orvCore/credentials.h"

#include <strings.h>

#include <cstdint>

namespace orvcore {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  // The size test comes first because a view has no terminating NUL to stop strncasecmp at its
  // end.
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths count as a difference from the start: the loop reads missing bytes as 0, so
  // "a" and "a" plus a NUL byte would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool DecodeBase64(std::string_view in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return false;
  // A wrong length leaves out as it was; a failure further down leaves the groups decoded so far
  // in it.
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        // Padding may stand only in the last two places of the final group: "TWE=" and "TW=="
        // pass, "T===" does not.
        if (i + 4 != in.size() || j < 2) return false;
        v[j] = 0;
        ++pad;
      } else {
        if (pad) return false;
        v[j] = val(c);
        if (v[j] < 0) return false;
      }
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return true;
}

std::string EncodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t left = in.size() - i;
    // Missing bytes count as zero bits. "Ma" gives n = 0x4d6100, the indexes 19, 22 and 4, and so
    // "TWE=".
    uint32_t n = uint32_t(static_cast<unsigned char>(in[i])) << 16;
    if (left > 1) n |= uint32_t(static_cast<unsigned char>(in[i + 1])) << 8;
    if (left > 2) n |= uint32_t(static_cast<unsigned char>(in[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += left > 1 ? kAlphabet[(n >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[n & 63] : '=';
  }
  return out;
}

bool Credentials::Accepts(std::string_view h) const {
  if (!Required()) return true;
  bool ok = false;
  // Basic: decoded into fixed storage whatever the header, compared in full.
  std::string decoded;
  const bool basicForm = startsWithNoCase(h, "Basic ") && DecodeBase64(trimmed(h.substr(6)), decoded);
  // The first colon splits, so a password may hold colons itself: "ab:c:d" is user "ab" with
  // password "c:d".
  const size_t colon = decoded.find(':');
  const std::string_view user = colon == std::string::npos ? std::string_view() : std::string_view(decoded).substr(0, colon);
  const std::string_view pass = colon == std::string::npos ? std::string_view() : std::string_view(decoded).substr(colon + 1);
  const bool userOk = ConstantTimeEqual(user, username);
  const bool passOk = ConstantTimeEqual(pass, password);
  // BasicSet matters when just a token is set: "Og==" decodes to ":", whose empty halves equal the
  // unset username and password.
  if (BasicSet() && basicForm && colon != std::string::npos && userOk && passOk) ok = true;
  std::string_view t;
  bool tokenForm = true;
  if (startsWithNoCase(h, "Bearer ")) t = trimmed(h.substr(7));
  else if (startsWithNoCase(h, "Token ")) t = trimmed(h.substr(6));
  else tokenForm = false;
  const bool tokenOk = ConstantTimeEqual(t, token);
  // An unset token equals the empty t of a header in another form, hence the two tests besides
  // tokenOk.
  if (!token.empty() && tokenForm && tokenOk) ok = true;
  return ok;
}

std::string Credentials::Header() const {
  if (!token.empty()) return "Bearer " + token;
  if (BasicSet()) return "Basic " + EncodeBase64(username + ":" + password);
  return "";
}

}  // namespace orvcore
