/*
 * Reads hardware inventory and sensor readings as JSON over HTTP from one management service at a
 * time and turns them into plain structs. Connection::Connect must come first: it fetches the
 * service root, learns the collection addresses from it and opens a session, whose token later
 * Gets carry until Logout. Each request address passes through Connection::url and ServiceURL,
 * which tie it to the service's origin, and then HttpClient::Do, which borrows a curl handle from
 * a shared pool. Each JSON document passes through parseObject, which bounds its depth and value
 * count before parsing. Failures travel as returned errors; an Error that tests true means
 * failure.
 */
#include "pkg/redfishClient/redfishClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pkg/orvCore/textform.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace redfishclient {

namespace {

using json = nlohmann::json;

// Limits the handles kept between requests, not the requests that run at once: Do creates a handle
// whenever the pool is empty and lets a surplus one go afterwards.
constexpr size_t kMaxIdleHandles = 64;

// Cleaning up a handle also closes the connection it keeps for reuse.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What onHeader and onBody share during one transfer. tooLarge is needed because curl reports a
// body refused by the callback merely as a write error, and Do wants to name the real cause.
struct Receiving {
  Response* resp;
  bool tooLarge = false;
};

// Matches one raw header line against a name without regard to case, since HTTP header names have
// none and HTTP/2 sends them in lower case. "x-auth-token: abc\r\n" matched with "X-Auth-Token"
// sets value to "abc". On a mismatch value stays untouched, so onHeader can try several names on
// each line.
bool headerIs(std::string_view line, std::string_view name, std::string& value) {
  // The length test comes first so that the colon can be read just past the name; a line no longer
  // than the name cannot match.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char a = line[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  value.assign(v);
  return true;
}

// Curl calls this once per header line, line ending included. Returning anything other than len
// would make curl fail the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  size_t len = size * n;
  auto* r = static_cast<Receiving*>(user);
  std::string_view line(data, len);
  // A status line starts a new response. One transfer can bring several, such as an interim 100
  // before the final answer, so what an earlier one left is dropped and the last one counts.
  if (line.substr(0, 5) == "HTTP/") {
    r->resp->token.clear();
    r->resp->location.clear();
    r->resp->body.clear();
  }
  headerIs(line, "X-Auth-Token", r->resp->token) || headerIs(line, "Location", r->resp->location);
  return len;
}

// A nonzero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Do reports as
// "stopping". The user pointer must be the address of a std::function<bool()>, as Do passes it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::function<bool()>*>(user);
  return (*stop)() ? 1 : 0;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  size_t len = size * n;
  auto* r = static_cast<Receiving*>(user);
  // Tested before the append, so the stored body never grows beyond kMaxBody, whatever length the
  // service announced or left out.
  if (r->resp->body.size() + len > kMaxBody) {
    r->tooLarge = true;
    return 0;  // ends the transfer
  }
  r->resp->body.append(data, len);
  return len;
}

// Codes without an entry give the bare number: 404 becomes "404 Not Found", 418 just "418".
std::string statusText(long code) {
  const char* reason = "";
  switch (code) {
    case 400: reason = " Bad Request"; break;
    case 401: reason = " Unauthorized"; break;
    case 403: reason = " Forbidden"; break;
    case 404: reason = " Not Found"; break;
    case 405: reason = " Method Not Allowed"; break;
    case 500: reason = " Internal Server Error"; break;
    case 503: reason = " Service Unavailable"; break;
    default: break;
  }
  return std::to_string(code) + reason;
}

// ---- JSON helpers: absent or mistyped values read as empty or 0 ----------

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}
// What prepare writes for a number beyond a double's range.
constexpr std::string_view kOverflow = "\x01" "orv:number out of range";

// Tells a missing reading from an unusable one: absent or mistyped gives 0, a number that cannot
// be held gives NaN. The second case covers the marker written by prepare and also values such as
// 1e39, which fit a double but not a float.
float num(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0.0f;
  if (it->is_number()) {
    const float f = it->get<float>();
    return std::isfinite(f) ? f : std::numeric_limits<float>::quiet_NaN();
  }
  if (it->is_string() && it->get_ref<const std::string&>() == kOverflow) return std::numeric_limits<float>::quiet_NaN();
  return 0.0f;
}

// One pass over a document before it is parsed: refuses one nested deeper
// than kMaxDepth or holding more than kMaxValues values (the parsed form of
// each value costs far more than its text), and replaces each number beyond
// a double's range (the parser refuses the whole document for one) by a
// marker that reads as NaN. rewritten is filled only when a number was
// replaced.
orvcore::Error prepare(std::string_view body, std::string& rewritten, bool& useRewritten) {
  // Works on the raw text without checking the grammar; malformed input, such as an unclosed
  // string or a stray bracket, is left for the parser to refuse.
  useRewritten = false;
  int depth = 0;
  // An upper estimate, not an exact count: one for the document plus one for each opening bracket,
  // comma and colon. {"a":[1,2]} counts 5, though it holds 4 values.
  size_t values = 1;
  size_t copied = 0;  // of body, into rewritten
  for (size_t i = 0; i < body.size(); ++i) {
    const char ch = body[i];
    if (ch == '"') {
      // Strings are skipped whole so that brackets, commas and digits inside them do not count. A
      // backslash skips the character after it, so an escaped quote does not end the string.
      for (++i; i < body.size() && body[i] != '"'; ++i)
        if (body[i] == '\\') ++i;
      continue;
    }
    if (ch == '[' || ch == '{') {
      if (++depth > kMaxDepth) return orvcore::Error("answer nested deeper than " + std::to_string(kMaxDepth) + " levels");
      ++values;
    } else if (ch == ']' || ch == '}') {
      --depth;
    } else if (ch == ',' || ch == ':') {
      ++values;
    } else if (ch == '-' || (ch >= '0' && ch <= '9')) {
      // Takes the longest run of characters that can occur in a number; i ends on its last
      // character, so the loop goes on right behind it.
      size_t e = i + 1;
      bool exp = false;
      while (e < body.size() && ((body[e] >= '0' && body[e] <= '9') || body[e] == '.' || body[e] == 'e' ||
                                 body[e] == 'E' || body[e] == '+' || body[e] == '-')) {
        exp = exp || body[e] == 'e' || body[e] == 'E';
        ++e;
      }
      // Shorter plain numbers always fit.
      if (e - i > 300 || exp) {
        // strtod needs a terminated string, which a view into the body does not give, hence the
        // copy.
        const std::string tok(body.substr(i, e - i));
        const double d = std::strtod(tok.c_str(), nullptr);
        if (std::isinf(d)) {
          if (!useRewritten) rewritten.reserve(body.size());
          useRewritten = true;
          // Copies the untouched text since the last replacement, then the marker in place of the
          // number. In {"a":1e999,"b":2} the number spans 5 to 10: the first five characters go
          // out, then the marker, and copied becomes 10, so the final append adds the rest from
          // the comma on.
          rewritten.append(body.substr(copied, i - copied));
          // dump adds the quotes and escapes the marker's leading control byte, which the parser
          // would refuse in raw form.
          rewritten += json(std::string(kOverflow)).dump();
          copied = e;
        }
      }
      i = e - 1;
    }
    if (values > kMaxValues) return orvcore::Error("answer holds more than " + std::to_string(kMaxValues) + " values");
  }
  if (useRewritten) rewritten.append(body.substr(copied));
  return {};
}
// Reads a reference of the form {"Thermal": {"@odata.id": "/path"}}. An empty result means that
// the document offers no such resource, which callers use to skip the request.
std::string link(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return {};
  return str(*it, "@odata.id");
}
std::string state(const json& j) {
  auto it = j.find("Status");
  if (it == j.end() || !it->is_object()) return {};
  return str(*it, "State");
}
// Gives a reference into j, or to a shared empty array when the key is absent or no array, so
// callers can loop without a check. It is valid only while j lives.
const json& arrayOf(const json& j, const char* key) {
  static const json empty = json::array();
  auto it = j.find(key);
  return (it != j.end() && it->is_array()) ? *it : empty;
}

// The common entry for all documents. The parser's exceptions end here and become returned errors,
// and a document whose top level is not an object is refused: [1] gives "json: cannot unmarshal
// array into an object".
orvcore::Error parseObject(std::string_view body, json& j) {
  std::string rewritten;
  bool useRewritten = false;
  if (auto err = prepare(body, rewritten, useRewritten)) return err;
  // From here body may point into rewritten, which therefore has to stay alive until the parse is
  // done.
  if (useRewritten) body = rewritten;
  try {
    j = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return orvcore::Error(e.what());
  }
  if (!j.is_object()) return orvcore::Error(std::string("json: cannot unmarshal ") + j.type_name() + " into an object");
  return {};
}

}  // namespace

// ---- HttpClient -----------------------------------------------------------

struct HttpClient::Pool {
  // Held only while a handle is taken or put back, not during a transfer, so requests from several
  // threads do not wait for each other.
  orvcore::Mutex m;
  std::vector<CurlPtr> idle ORV_GUARDED_BY(m);
};

// Curl's global setup has to be done before the first handle is created and is process-wide, so it
// runs once however many clients there are.
HttpClient::HttpClient(ClientOptions o) : opts_(o), pool_(std::make_unique<Pool>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Defined here because destroying pool_ needs the complete Pool type.
HttpClient::~HttpClient() = default;

// Runs one request. An error means that no complete answer came; an HTTP failure such as 404 is no
// error here and shows only in resp.status, which the Connection methods check. The strings behind
// url, headers and body must stay alive until it returns.
orvcore::Error HttpClient::Do(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                          std::string_view body, Response& resp) {
  resp = Response{};
  // DELETE is let through while stopping so that Logout can still end the session at shutdown.
  if (method != "DELETE" && opts_.stopping && opts_.stopping()) return orvcore::Error(method + " " + url + ": stopping");
  CurlPtr h;
  {
    orvcore::MutexLock lk(pool_->m);
    if (!pool_->idle.empty()) {
      // Takes the handle returned last, the one most likely to have a connection still open.
      h = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (!h) h.reset(curl_easy_init());
  if (!h) return orvcore::Error(method + " " + url + ": cannot create HTTP handle");
  CURL* c = h.get();
  curl_easy_reset(c);  // keeps the handle's connections for reuse

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = 0;
  Receiving rcv{&resp};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would not work in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back with its 3xx status, which Connection reports as an error, so the
  // session token does not follow it to another address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A handle serves one host after the other: keep only the connection of
  // the host it read last, and not for long. Controllers have few
  // connection slots, and the next poll is an interval away.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 5L);
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.timeout).count());
  // To curl a timeout of 0 means none at all, so a duration below one millisecond is raised to 1.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, ms));
  if (opts_.insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &rcv);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &rcv);
  if (opts_.abort) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &opts_.abort);
    // Curl calls the progress function only when this is switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  std::unique_ptr<curl_slist, SlistDeleter> hl;
  auto add = [&hl](const std::string& line) {
    // curl_slist_append returns the head of the list, which is the same pointer as before except
    // for the first line. Ownership has to be released before the reset, or the reset would free
    // the list it is about to hold.
    if (curl_slist* n = curl_slist_append(hl.get(), line.c_str())) {
      (void)hl.release();
      hl.reset(n);
    }
  };
  add("Accept: application/json");
  // An empty value removes the header: curl would otherwise send "Expect: 100-continue" with some
  // bodies and wait for the service to react.
  add("Expect:");
  for (const auto& hd : headers) add(hd);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
      add("Content-Type: application/json");
      // Curl keeps this pointer and does not copy the data; the size is given separately because a
      // view need not end in a null byte.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl.get());

  CURLcode rc = curl_easy_perform(c);
  orvcore::Error err;
  if (rc != CURLE_OK) {
    // The most specific cause wins. An oversized answer also reaches this point as a curl write
    // error, whose text would hide the reason, so the flag is looked at first.
    std::string detail = rcv.tooLarge                 ? "answer larger than " + std::to_string(kMaxBody >> 10) + " KiB"
                         : rc == CURLE_ABORTED_BY_CALLBACK ? std::string("stopping")
                         : errbuf[0]                       ? std::string(errbuf)
                                     : std::string(curl_easy_strerror(rc));
    err = orvcore::Error(method + " " + url + ": " + detail);
    resp.status = 0;
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    char* ip = nullptr;
    // The string belongs to the handle, so it is copied before the handle goes back. ServiceURL
    // later compares it with links that name the service by its IP address.
    if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) resp.peerAddress = ip;
  }
  // The request's data lives on this frame: leave no pointers to it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  {
    orvcore::MutexLock lk(pool_->m);
    // With a full pool h keeps its handle, which is then closed when the function returns, after
    // the lock is released.
    if (pool_->idle.size() < kMaxIdleHandles) pool_->idle.push_back(std::move(h));
  }
  return err;
}

// ---- parsers --------------------------------------------------------------

orvcore::Error ParseMembers(std::string_view body, std::vector<std::string>& out) {
  // Members that are no objects or carry no address are skipped without an error. out is replaced
  // only after a successful parse.
  json j;
  if (auto err = parseObject(body, j)) return err;
  out.clear();
  for (const auto& m : arrayOf(j, "Members"))
    if (m.is_object())
      if (std::string id = str(m, "@odata.id"); !id.empty()) out.push_back(std::move(id));
  return {};
}

orvcore::Error ParseChassis(std::string_view body, Chassis& out) {
  json j;
  if (auto err = parseObject(body, j)) return err;
  out.ODataID = str(j, "@odata.id");
  out.ChassisType = str(j, "ChassisType");
  out.Name = str(j, "Name");
  // Only the addresses of the thermal and power documents are kept; GetThermal and GetPower fetch
  // them later.
  out.thermal = link(j, "Thermal");
  out.power = link(j, "Power");
  return {};
}

orvcore::Error ParseThermal(std::string_view body, Thermal& out) {
  json j;
  if (auto err = parseObject(body, j)) return err;
  out = Thermal{};
  const json& temps = arrayOf(j, "Temperatures");
  out.Temperatures.reserve(temps.size());
  for (const auto& t : temps) {
    if (!t.is_object()) continue;
    // The values are matched to the struct by position, so their order must follow the declaration
    // of its members; most are strings, and two swapped ones would still compile.
    out.Temperatures.push_back({str(t, "Id"), str(t, "MemberId"), str(t, "PhysicalContext"), str(t, "Name"),
                                state(t), num(t, "ReadingCelsius")});
  }
  const json& fans = arrayOf(j, "Fans");
  out.Fans.reserve(fans.size());
  for (const auto& f : fans) {
    if (!f.is_object()) continue;
    out.Fans.push_back({str(f, "Id"), str(f, "MemberId"), str(f, "PhysicalContext"), str(f, "Name"),
                        str(f, "ReadingUnits"), state(f), num(f, "Reading")});
  }
  return {};
}

orvcore::Error ParsePower(std::string_view body, Power& out) {
  json j;
  if (auto err = parseObject(body, j)) return err;
  out = Power{};
  for (const auto& p : arrayOf(j, "PowerControl")) {
    if (!p.is_object()) continue;
    PowerControl pc{str(p, "Id"), str(p, "MemberId"), str(p, "PhysicalContext"), str(p, "Name"), state(p)};
    pc.PowerConsumedWatts = num(p, "PowerConsumedWatts");
    // PowerMetrics is optional; without it the average, minimum, maximum and interval keep the
    // values they were initialized with.
    if (auto m = p.find("PowerMetrics"); m != p.end() && m->is_object()) {
      pc.AverageConsumedWatts = num(*m, "AverageConsumedWatts");
      pc.MinConsumedWatts = num(*m, "MinConsumedWatts");
      pc.MaxConsumedWatts = num(*m, "MaxConsumedWatts");
      pc.IntervalInMin = num(*m, "IntervalInMin");
    }
    out.PowerControls.push_back(std::move(pc));
  }
  return {};
}

orvcore::Error ParseProcessor(std::string_view body, Processor& out) {
  json j;
  if (auto err = parseObject(body, j)) return err;
  out = Processor{str(j, "@odata.id"), str(j, "Id"), str(j, "Name"), str(j, "ProcessorType")};
  return {};
}

orvcore::Error ParseProcessorMetrics(std::string_view body, ProcessorMetrics& out) {
  json j;
  if (auto err = parseObject(body, j)) return err;
  out.ConsumedPowerWatt = num(j, "ConsumedPowerWatt");
  out.TemperatureCelsius = num(j, "TemperatureCelsius");
  return {};
}

// ---- service addresses ----------------------------------------------------

namespace {

// The parts of an address that decide whether two of them name the same service. port is filled in
// even when the text leaves it out.
struct Authority {
  std::string scheme, host;  // lower case; host without IPv6 brackets
  unsigned port = 0;
};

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
  // The authority ends at the first slash, question mark or hash, so a colon or "@" further on is
  // not taken for a port or a user part.
  size_t end = auth.find_first_of("/?#");
  rest = end == std::string_view::npos ? std::string_view() : auth.substr(end);
  auth = auth.substr(0, end == std::string_view::npos ? auth.size() : end);
  if (auth.empty() || auth.find('@') != std::string_view::npos) return false;
  std::string_view host = auth, port;
  // An IPv6 host contains colons itself, so a bracketed one is cut at the closing bracket before a
  // port is looked for; behind the bracket only a colon or nothing may follow.
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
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
  // Starting from the scheme's default makes an https address without a port equal to one with
  // port 443. A colon with no digits behind it keeps the default too.
  a.port = a.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    // Five digits give at most 99999, so v cannot overflow before the range test below.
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

// Turns an address found in a document into one on the service's own origin, or refuses it.
// peerAddress may be empty; then only the origin's host name is accepted.
orvcore::Error ServiceURL(std::string_view origin, std::string_view peerAddress, std::string_view address,
                      std::string& out) {
  // A plain path is appended to the origin. One with two leading slashes is left out here because
  // by URL rules it names a host; it then fails the split below, having no http scheme in front.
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
    // Even for an accepted absolute address the result starts with the origin as configured, so a
    // link that names the service by its IP address still goes to the configured host name, which
    // TLS checks against the certificate.
    out.assign(origin);
    // An address without a path gets one: a rest of "?x=1" becomes "/?x=1".
    if (rest.empty() || rest.front() != '/') out.push_back('/');
    out.append(rest);
    return {};
  }
  return orvcore::Error("resource address outside the service: " + std::string(address));
}

// ---- Connection -----------------------------------------------------------

orvcore::Result<std::unique_ptr<Connection>> Connection::Connect(HttpClient& http, const std::string& endpoint,
                                                                      const std::string& username,
                                                                      const std::string& password) {
  auto scheme = endpoint.find("://");
  std::string s = scheme == std::string::npos ? std::string() : endpoint.substr(0, scheme);
  if (s != "http" && s != "https")
    return {nullptr, orvcore::Error("endpoint " + endpoint + " is not an http or https address")};
  // Cuts off path, query and fragment. scheme is a valid position here, since an endpoint without
  // "://" has already been turned away.
  size_t end = endpoint.find_first_of("/?#", scheme + 3);
  std::string origin = endpoint.substr(0, end);
  if (origin.size() == scheme + 3) return {nullptr, orvcore::Error("endpoint " + endpoint + " names no host")};
  if (origin.find('@') != std::string::npos)
    return {nullptr, orvcore::Error("endpoint holds credentials; give them as username and password")};

  // If a later step fails, c is destroyed and its destructor calls Logout, which does nothing as
  // long as there is no token.
  std::unique_ptr<Connection> c(new Connection(http, origin, username, password));
  std::string body;
  long status = 0;
  // Sent without a token, as no session exists yet. It also records the peer address, which the
  // links of the root may need to be accepted.
  if (auto err = c->Get("/redfish/v1/", body, status)) return {nullptr, err};
  json root;
  if (auto err = parseObject(body, root)) return {nullptr, err.wrap("service root")};
  if (auto l = root.find("Links"); l != root.end() && l->is_object())
    if (std::string p = link(*l, "Sessions"); !p.empty()) c->sessionsPath_ = p;
  if (std::string p = link(root, "Chassis"); !p.empty()) c->chassisPath_ = p;
  if (std::string p = link(root, "Systems"); !p.empty()) c->systemsPath_ = p;
  // Comes after the root has been read because that may have changed sessionsPath_.
  if (auto err = c->CreateSession()) return {nullptr, err};
  return {std::move(c), orvcore::Error()};
}

// Ends the session if the caller has not; a failure cannot be reported from here. The HttpClient
// given to Connect must therefore outlive the connection.
Connection::~Connection() { (void)Logout(); }

// The one way from a path to a request address for all three request methods. Characters are
// compared as unsigned so that bytes from 0x80 up are not taken for control characters where char
// is signed.
orvcore::Error Connection::url(const std::string& path, std::string& out) const {
  // An address from a document with a line break or a blank in it is no
  // resource of the service; refusing it keeps it out of every later message.
  for (char ch : path)
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f)
      return orvcore::Error("resource address with a control character or blank: " + orvcore::Quote(path));
  return ServiceURL(origin_, peerAddress_, path, out);
}

orvcore::Error Connection::CreateSession() {
  std::string u;
  if (auto err = url(sessionsPath_, u)) return err;
  const std::string body = json{{"UserName", username_}, {"Password", password_}}.dump();
  Response r;
  if (auto err = http_.Do("POST", u, {}, body, r)) return err;
  if (!r.peerAddress.empty()) peerAddress_ = r.peerAddress;
  if (r.status < 200 || r.status > 299) return orvcore::Error("POST " + u + ": " + statusText(r.status));
  if (r.token.empty()) return orvcore::Error("POST " + u + ": the answer holds no X-Auth-Token");
  // From here on Logout has a session to end, even if its address turns out to be missing.
  token_ = r.token;
  sessionPath_ = r.location;
  if (sessionPath_.empty()) {
    // Some services leave the Location out; the session's own resource says it.
    json j;
    // parseObject returning no error is the good case. A failure here is ignored because the
    // session works without its address; only Logout will complain.
    if (!parseObject(r.body, j)) sessionPath_ = str(j, "@odata.id");
  }
  return {};
}

orvcore::Error Connection::Logout() {
  if (token_.empty()) return {};
  // The token is given up before anything can fail, so a second call, such as the destructor's
  // after an explicit Logout, sends nothing. The clear is needed because a moved-from string may
  // hold anything.
  const std::string token = std::move(token_);
  token_.clear();
  if (sessionPath_.empty()) return orvcore::Error("session without address: it ends when the service times it out");
  std::string u;
  if (auto err = url(sessionPath_, u)) return err;
  Response r;
  if (auto err = http_.Do("DELETE", u, {"X-Auth-Token: " + token}, {}, r)) return err;
  if (r.status < 200 || r.status > 299) return orvcore::Error("DELETE " + u + ": " + statusText(r.status));
  return {};
}

// Fetches one document of the service. status stays 0 when no answer came and is set before a
// non-2xx code becomes an error, so a caller can tell a 404 from a failed connection. body changes
// only on success.
orvcore::Error Connection::Get(const std::string& path, std::string& body, long& status) {
  std::string u;
  status = 0;
  if (auto err = url(path, u)) return err;
  Response r;
  std::vector<std::string> headers;
  if (!token_.empty()) headers.push_back("X-Auth-Token: " + token_);
  if (auto err = http_.Do("GET", u, headers, {}, r)) return err;
  if (!r.peerAddress.empty()) peerAddress_ = r.peerAddress;
  status = r.status;
  if (r.status < 200 || r.status > 299) return orvcore::Error("GET " + u + ": " + statusText(r.status));
  body = std::move(r.body);
  return {};
}

orvcore::Error Connection::getMembers(const std::string& path, std::vector<std::string>& out) {
  std::string body;
  long status = 0;
  if (auto err = Get(path, body, status)) return err;
  if (auto err = ParseMembers(body, out)) return err.wrap(path);
  if (out.size() > kMaxMembers) {
    // Adds up over all collections read on this connection: three members too many add 3 here, and
    // the first kMaxMembers are kept in their order.
    skippedMembers_ += out.size() - kMaxMembers;
    out.resize(kMaxMembers);
  }
  return {};
}

// Sends one request for the collection and one for each member. The first failure ends it, and out
// then holds the chassis read so far.
orvcore::Error Connection::ListChassis(std::vector<Chassis>& out) {
  out.clear();
  std::vector<std::string> members;
  if (auto err = getMembers(chassisPath_, members)) return err;
  for (const auto& m : members) {
    std::string body;
    long status = 0;
    if (auto err = Get(m, body, status)) return err;
    Chassis c;
    if (auto err = ParseChassis(body, c)) return err.wrap(m);
    // Falls back to the address the document was fetched from when it does not state its own.
    if (c.ODataID.empty()) c.ODataID = m;
    out.push_back(std::move(c));
  }
  return {};
}

orvcore::Error Connection::ListSystems(std::vector<System>& out) {
  out.clear();
  std::vector<std::string> members;
  if (auto err = getMembers(systemsPath_, members)) return err;
  for (const auto& m : members) {
    std::string body;
    long status = 0;
    if (auto err = Get(m, body, status)) return err;
    json j;
    if (auto err = parseObject(body, j)) return err.wrap(m);
    // Keeps the address from the collection and the processors' address, which is empty when the
    // system names none.
    out.push_back(System{m, link(j, "Processors")});
  }
  return {};
}

orvcore::Error Connection::ListProcessors(const System& s, std::vector<Processor>& out) {
  out.clear();
  // A system without a processor collection gives an empty list and no error, without a request.
  if (s.processors.empty()) return {};
  std::vector<std::string> members;
  if (auto err = getMembers(s.processors, members)) return err;
  for (const auto& m : members) {
    std::string body;
    long status = 0;
    if (auto err = Get(m, body, status)) return err;
    Processor p;
    if (auto err = ParseProcessor(body, p)) return err.wrap(m);
    if (p.ODataID.empty()) p.ODataID = m;
    out.push_back(std::move(p));
  }
  return {};
}

// A chassis without a thermal address is no error: present becomes false and out is left as it
// was, so callers must look at present before using out. If the request or the parse fails,
// present is still true.
orvcore::Error Connection::GetThermal(const Chassis& c, Thermal& out, bool& present) {
  present = !c.thermal.empty();
  if (!present) return {};
  std::string body;
  long status = 0;
  if (auto err = Get(c.thermal, body, status)) return err;
  if (auto err = ParseThermal(body, out)) return err.wrap(c.thermal);
  return {};
}

// Follows the same rules as GetThermal, for the power document.
orvcore::Error Connection::GetPower(const Chassis& c, Power& out, bool& present) {
  present = !c.power.empty();
  if (!present) return {};
  std::string body;
  long status = 0;
  if (auto err = Get(c.power, body, status)) return err;
  if (auto err = ParsePower(body, out)) return err.wrap(c.power);
  return {};
}

}  // namespace redfishclient
