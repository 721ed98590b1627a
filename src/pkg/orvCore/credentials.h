#pragma once
// The credentials an HTTP endpoint of the daemon asks for, and the checks
// that compare them without telling a guesser anything by their timing.
//
// Forms taken in "Authorization": "Basic <base64 user:password>" when a
// username and password are set, "Bearer <token>" or "Token <token>" when
// a token is set; with both set, either passes. Every form is compared in
// full whatever the request holds, so the answer time tells nothing about
// which part was wrong. Nothing here logs or returns a secret.

#include <string>
#include <string_view>

namespace orvcore {

// Compares without an early exit, so the time taken does not tell how much
// of a guessed secret was right.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Standard base64 (with padding). Decode returns false on anything else.
bool DecodeBase64(std::string_view in, std::string& out);
std::string EncodeBase64(std::string_view in);

struct Credentials {
  std::string username;
  std::string password;
  std::string token;

  // False when nothing is set: the endpoint is open.
  bool Required() const { return !username.empty() || !password.empty() || !token.empty(); }
  bool BasicSet() const { return !username.empty() || !password.empty(); }
  // Whether the "Authorization" header's value passes.
  bool Accepts(std::string_view authorization) const;
  // The header value a client of this endpoint sends ("" when none is set);
  // the token is preferred over basic when both are set.
  std::string Header() const;
};

}  // namespace orvcore
