#include "receivers/httpReceiverAuth.h"

#include <strings.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace receivers {

namespace {

// Decodes standard base64 (with padding); false on anything else.
bool decodeBase64(std::string_view in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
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

// Compares without an early exit, so the time taken does not tell how much
// of a guessed secret was right.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool userPassOk(const HttpReceiverConfig& config, std::string_view user, std::string_view pass) {
  bool userOk = constantTimeEqual(user, config.username);
  bool passOk = constantTimeEqual(pass, config.password);
  return config.useBasicAuth && userOk && passOk;
}

}  // namespace

// Every credential kind is checked in full whatever the request holds, so
// the answer time tells nothing about which part was wrong. InfluxDB's
// forms: basic, "Token <token>" (2.x), "Token user:password" (2.x's 1.x
// compatibility) and the query parameters u and p (1.x; p may carry the
// token, as 2.x takes it).
bool HttpAuthorized(const HttpReceiverConfig& config, const orvhttpd::Request& req) {
  std::string_view h = req.Header("Authorization").value_or("");
  bool ok = false;
  if (auto p = req.Query("p")) {
    std::string_view u = req.Query("u").value_or("");
    ok = userPassOk(config, u, *p);
    if (!config.token.empty()) ok = constantTimeEqual(*p, config.token) || ok;
  }
  if (config.useBasicAuth && startsWithNoCase(h, "Basic ")) {
    std::string decoded, user, pass;
    if (decodeBase64(h.substr(6), decoded)) {
      size_t colon = decoded.find(':');
      if (colon != std::string::npos) {
        user = decoded.substr(0, colon);
        pass = decoded.substr(colon + 1);
        ok = userPassOk(config, user, pass) || ok;
      }
    }
  }
  std::string_view t;
  bool tokenForm = true;
  if (startsWithNoCase(h, "Token ")) t = h.substr(6);
  else if (startsWithNoCase(h, "Bearer ")) t = h.substr(7);
  else tokenForm = false;
  if (!tokenForm) return ok;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (!config.token.empty()) ok = constantTimeEqual(t, config.token) || ok;
  if (config.useBasicAuth && startsWithNoCase(h, "Token ")) {
    size_t colon = t.find(':');
    if (colon != std::string_view::npos) ok = userPassOk(config, t.substr(0, colon), t.substr(colon + 1)) || ok;
  }
  return ok;
}

bool HttpAuthRequired(const HttpReceiverConfig& c) { return c.useBasicAuth || !c.token.empty(); }

}  // namespace receivers
