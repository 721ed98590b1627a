// The resource addresses a service hands out, checked and rewritten onto
// the connection's own origin (ServiceURL in redfishClient.h).
#include "pkg/redfishClient/redfishClient.h"

#include <string>
#include <string_view>

namespace redfishclient {

namespace {

// What two URLs must share to name the same service. splitURL may leave it half filled when it
// returns false.
struct Authority {
  std::string scheme, host;  // lower case; host without IPv6 brackets
  unsigned port = 0;
};

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lowered(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

// Splits "scheme://host[:port]rest" (rest empty or starting with "/", "?" or
// "#"); false for anything else, a user part included.
bool splitURL(std::string_view u, Authority& a, std::string_view& rest) {
  size_t sep = u.find("://");
  if (sep == std::string_view::npos) return false;
  a.scheme = lowered(u.substr(0, sep));
  if (a.scheme != "http" && a.scheme != "https") return false;
  std::string_view auth = u.substr(sep + 3);
  // The authority is cut off first, so a colon or "@" in the path or query cannot be mistaken for
  // a port or user part.
  size_t end = auth.find_first_of("/?#");
  rest = end == std::string_view::npos ? std::string_view() : auth.substr(end);
  auth = auth.substr(0, end == std::string_view::npos ? auth.size() : end);
  if (auth.empty() || auth.find('@') != std::string_view::npos) return false;
  std::string_view host = auth, port;
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    // Dropping the brackets lets the host compare equal to a peer address, which carries none.
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) return false;
  a.host = lowered(host);
  a.port = a.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    // Five digits give at most 99999, so v cannot overflow before the range check.
    if (port.size() > 5) return false;
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    a.port = v;
  }
  return true;
}

}  // namespace

orvcore::Error ServiceURL(std::string_view origin, std::string_view peerAddress, std::string_view address,
                      std::string& out) {
  // "//host/x" would name another host; it fails here and, lacking a scheme, in splitURL too. A
  // lone "/" is also refused.
  if (address.size() > 1 && address[0] == '/' && address[1] != '/') {
    out.assign(origin);
    out.append(address);
    return {};
  }
  Authority service, named;
  std::string_view rest, ignored;
  if (splitURL(address, named, rest) && splitURL(origin, service, ignored) && named.scheme == service.scheme &&
      named.port == service.port &&
      (named.host == service.host || (!peerAddress.empty() && named.host == lowered(peerAddress)))) {
    out.assign(origin);
    if (rest.empty() || rest.front() != '/') out.push_back('/');
    out.append(rest);
    return {};
  }
  // out is left untouched on this path.
  return orvcore::Error("resource address outside the service: " + std::string(address));
}

}  // namespace redfishclient
