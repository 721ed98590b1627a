#include "receivers/httpReceiverAuth.h"

#include <strings.h>

#include <string>
#include <string_view>

#include "pkg/orvCore/credentials.h"

namespace receivers {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool userPassOk(const HttpReceiverConfig& config, std::string_view user, std::string_view pass) {
  bool userOk = orvcore::ConstantTimeEqual(user, config.username);
  bool passOk = orvcore::ConstantTimeEqual(pass, config.password);
  return config.useBasicAuth && userOk && passOk;
}

}  // namespace

// Every credential kind is checked in full whatever the request holds, so
// the answer time tells nothing about which part was wrong. InfluxDB's
// forms: basic, "Token <token>" (2.x), "Token user:password" (2.x's 1.x
// compatibility) and the query parameters u and p (1.x; p may carry the
// token, as 2.x takes it).
bool HttpAuthorized(const HttpReceiverConfig& config, const httpserver::Request& req) {
  std::string_view h = req.Header("Authorization").value_or("");
  bool ok = false;
  if (auto p = req.Query("p")) {
    std::string_view u = req.Query("u").value_or("");
    ok = userPassOk(config, u, *p);
    if (!config.token.empty()) ok = orvcore::ConstantTimeEqual(*p, config.token) || ok;
  }
  if (config.useBasicAuth && startsWithNoCase(h, "Basic ")) {
    std::string decoded, user, pass;
    if (orvcore::DecodeBase64(h.substr(6), decoded)) {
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
  if (!config.token.empty()) ok = orvcore::ConstantTimeEqual(t, config.token) || ok;
  if (config.useBasicAuth && startsWithNoCase(h, "Token ")) {
    size_t colon = t.find(':');
    if (colon != std::string_view::npos) ok = userPassOk(config, t.substr(0, colon), t.substr(colon + 1)) || ok;
  }
  return ok;
}

bool HttpAuthRequired(const HttpReceiverConfig& c) { return c.useBasicAuth || !c.token.empty(); }

}  // namespace receivers
