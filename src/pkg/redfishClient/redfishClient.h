#pragma once
// A small Redfish client over libcurl: session login and logout, the chassis
// with their thermal and power resources, the systems with their
// processors, and plain GETs of resources below the service.
//
// One HttpClient serves many services at once (Do may run on several
// threads); a Connection belongs to one service and one thread at a time.
// Resource addresses that a service hands out are followed only when they
// lie on that service, so no request (and no session token) ever goes to
// another host. Redirects are not followed. Passwords and tokens never
// appear in error texts.
//
// Bounds. An answer is outside input: a body over kMaxBody ends its
// transfer; before any parse a single pass refuses a document nested deeper
// than kMaxDepth or holding more than kMaxValues values, so that the parsed
// form of one answer stays within a few MiB; a number beyond the range of a
// double makes only the reading that holds it unusable (it reads as NaN),
// not the document. At most kMaxMembers members of a collection are
// followed; the others are counted (SkippedMembers).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"
#include "pkg/orvCore/timeutil.h"

namespace redfishclient {

inline constexpr size_t kMaxBody = 1u << 20;
inline constexpr int kMaxDepth = 32;
inline constexpr size_t kMaxValues = 20000;
inline constexpr size_t kMaxMembers = 256;

struct ClientOptions {
  orvcore::Duration timeout{std::chrono::seconds(10)};  // whole request; must be positive
  bool insecure = false;  // skip the verification of TLS certificates
  // When set and true, no more requests are sent ("stopping") but the
  // logout (DELETE), which frees the controller's few session slots.
  std::function<bool()> stopping;
  // When set and true, requests under way are cut short ("stopping").
  std::function<bool()> abort;
};

struct Response {
  long status = 0;
  std::string body;
  std::string token;     // X-Auth-Token
  std::string location;  // Location
  std::string peerAddress;  // the address connected to (an IP, without brackets)
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions o);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const ClientOptions& options() const { return opts_; }
  // Sends one request; the error is set only when no answer came.
  orvcore::Error Do(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                std::string_view body, Response& resp);

  struct Pool;

 private:
  ClientOptions opts_;
  std::unique_ptr<Pool> pool_;
};

// Readings are 32-bit floats; an absent or null number reads as 0, one too
// large for a double as NaN.
struct Temperature {
  std::string Id, MemberId, PhysicalContext, Name, State;
  float ReadingCelsius = 0;
};
struct Fan {
  std::string Id, MemberId, PhysicalContext, Name, ReadingUnits, State;
  float Reading = 0;
};
struct PowerControl {
  std::string Id, MemberId, PhysicalContext, Name, State;
  float PowerConsumedWatts = 0, AverageConsumedWatts = 0, MinConsumedWatts = 0, MaxConsumedWatts = 0;
  float IntervalInMin = 0;
};
struct Thermal {
  std::vector<Temperature> Temperatures;
  std::vector<Fan> Fans;
};
struct Power {
  std::vector<PowerControl> PowerControls;
};
struct Chassis {
  std::string ODataID, ChassisType, Name;
  std::string thermal, power;  // resource addresses; empty when the chassis has none
};
struct System {
  std::string ODataID, processors;
};
struct Processor {
  std::string ODataID, Id, Name, ProcessorType;
};
struct ProcessorMetrics {
  float ConsumedPowerWatt = 0, TemperatureCelsius = 0;
};

// Parsers of the documents, for the connection and for tests and benchmarks.
orvcore::Error ParseChassis(std::string_view body, Chassis& out);
orvcore::Error ParseThermal(std::string_view body, Thermal& out);
orvcore::Error ParsePower(std::string_view body, Power& out);
orvcore::Error ParseProcessor(std::string_view body, Processor& out);
orvcore::Error ParseProcessorMetrics(std::string_view body, ProcessorMetrics& out);
// The "@odata.id" of each entry of "Members".
orvcore::Error ParseMembers(std::string_view body, std::vector<std::string>& out);

// The URL for a resource address the service at origin ("scheme://host[:port]")
// handed out: a path below it, or an absolute URL naming the same service:
// the same scheme and port (the scheme's default when none is given), and
// the same host, without regard to case or given as peerAddress (the
// address the service was reached at). An absolute URL is rewritten onto
// origin, so requests only ever go where the connection goes.
orvcore::Error ServiceURL(std::string_view origin, std::string_view peerAddress, std::string_view address,
                      std::string& out);

class Connection {
 public:
  // Reads the service root at endpoint ("https://host[:port]") and logs in
  // with a session (not basic authentication).
  static orvcore::Result<std::unique_ptr<Connection>> Connect(HttpClient& http, const std::string& endpoint,
                                                                    const std::string& username,
                                                                    const std::string& password);
  ~Connection();  // logs out when a session is still open
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool HasSession() const { return !token_.empty(); }
  // Members of collections not followed for kMaxMembers since the last call.
  size_t TakeSkippedMembers() { return std::exchange(skippedMembers_, 0); }
  orvcore::Error CreateSession();
  // Ends the session; a second call does nothing.
  orvcore::Error Logout();

  orvcore::Error ListChassis(std::vector<Chassis>& out);
  orvcore::Error ListSystems(std::vector<System>& out);
  orvcore::Error ListProcessors(const System& s, std::vector<Processor>& out);
  // present is false when the chassis has no such resource.
  orvcore::Error GetThermal(const Chassis& c, Thermal& out, bool& present);
  orvcore::Error GetPower(const Chassis& c, Power& out, bool& present);
  // A plain GET of a resource below the service ("/redfish/v1/..."). status
  // is the answer's status (0 without one); any status but 2xx is an error
  // that carries it.
  orvcore::Error Get(const std::string& path, std::string& body, long& status);

 private:
  Connection(HttpClient& http, std::string origin, std::string username, std::string password)
      : http_(http), origin_(std::move(origin)), username_(std::move(username)), password_(std::move(password)) {}
  orvcore::Error url(const std::string& path, std::string& out) const;
  orvcore::Error getMembers(const std::string& path, std::vector<std::string>& out);

  HttpClient& http_;
  std::string origin_;  // scheme://host[:port]
  std::string username_, password_;
  std::string sessionsPath_ = "/redfish/v1/SessionService/Sessions";
  std::string chassisPath_ = "/redfish/v1/Chassis";
  std::string systemsPath_ = "/redfish/v1/Systems";
  std::string token_, sessionPath_;
  std::string peerAddress_;  // where the last answer came from
  size_t skippedMembers_ = 0;
};

}  // namespace redfishclient
