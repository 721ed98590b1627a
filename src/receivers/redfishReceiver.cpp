/*
 * Polls the Redfish controllers of the configured hosts and turns their readings into records. New
 * reads the configuration into an Entry, merges its top level into the client entries and leaves
 * one item per host in clients_. Start hands poll to the loop; poll passes indexes into clients_
 * to worker threads, which call readHost to open a session, list chassis and systems and read each
 * resource. Readings go through putReading and put into sink. What a host turned out to lack is
 * kept in its clients_ item between polls, without a lock, as one worker at a time holds that
 * item.
 */
#include "receivers/redfishReceiver.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>

#include "pkg/hostlist/hostlist.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvChan/timer.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/orvMetric.h"
#include "pkg/redfishClient/redfishClient.h"

namespace receivers {

namespace {

// The reading a processor reports when it has none.
constexpr float kNoPowerReading = 65535.0f;
// Broken documents are shown in log entries up to this length.
constexpr size_t kMaxLoggedBody = 1024;

// ---- configuration -------------------------------------------------------

struct ClientEntry {
  // A pattern that New expands; each host it names becomes an item of clients_ with the settings
  // of this entry.
  std::string hostList;
  // Unset means the top-level value applies. An empty string that is set still counts as given and
  // hides the top-level one.
  std::optional<std::string> username, password, endpoint;
  // Combined with the top-level switches by "or": an entry can turn a group off for its hosts, but
  // cannot turn on again what the top level has turned off.
  bool disablePower = false, disableProcessor = false, disableThermal = false;
  // Added to the top-level list, not a replacement for it.
  std::vector<std::string> exclude;
};

// The top level of the configuration. Its optional values and switches serve as defaults for the
// client entries; fanout, the interval and the HTTP settings exist only here.
struct Entry {
  std::string type;
  // Kept at 64 bits until New has checked it and capped it at the number of hosts; only then is it
  // narrowed to int.
  int64_t fanout = 64;
  std::string interval = "30s";
  bool httpInsecure = false;
  std::string httpTimeout = "10s";
  std::optional<std::string> username, password, endpoint;
  bool disablePower = false, disableProcessor = false, disableThermal = false;
  std::vector<std::string> exclude;
  std::vector<ClientEntry> clients;
};

// Strict: a key the receiver does not know is an error, at both levels.
orvcore::Error readEntry(const std::string& raw, Entry& e) {
  orvconfig::Binder b(orvconfig::UnknownKeys::Refuse);
  // These calls only name the targets; the text is not handed over until BindText at the end, so e
  // holds its defaults until then.
  b.String("type", e.type)
      .Int("fanout", e.fanout)
      .String("interval", e.interval)
      .Bool("http_insecure", e.httpInsecure)
      .String("http_timeout", e.httpTimeout)
      .OptionalString("username", e.username)
      .Secret("password", e.password)
      .OptionalString("endpoint", e.endpoint)
      .Bool("disable_power_metrics", e.disablePower)
      .Bool("disable_processor_metrics", e.disableProcessor)
      .Bool("disable_thermal_metrics", e.disableThermal)
      .StringList("exclude_metrics", e.exclude)
      .ObjectList("client_config", "[]RedfishReceiverClientConfig", "RedfishReceiverClientConfig",
                  [&](const orvconfig::json& c) {
                    ClientEntry ce;
                    orvconfig::Binder cb(orvconfig::UnknownKeys::Refuse);
                    cb.String("host_list", ce.hostList)
                        .OptionalString("username", ce.username)
                        .Secret("password", ce.password)
                        .OptionalString("endpoint", ce.endpoint)
                        .Bool("disable_power_metrics", ce.disablePower)
                        .Bool("disable_processor_metrics", ce.disableProcessor)
                        .Bool("disable_thermal_metrics", ce.disableThermal)
                        .StringList("exclude_metrics", ce.exclude);
                    // An entry that does not bind is never added to e.clients, and its error goes
                    // back to the outer binder.
                    if (orvcore::Error err = cb.Bind(c)) return err;
                    e.clients.push_back(std::move(ce));
                    return orvcore::Error();
                  });
  return b.BindText(raw, "RedfishReceiver configuration");
}

// Whether the authority of a URL (pattern) holds user information: a
// password there passes every check and ends up in every log entry that
// shows the endpoint.
bool holdsCredentials(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  return authority.find('@') != std::string_view::npos;
}

// ---- records -------------------------------------------------------------

// The float the controller sent, as the decimal it wrote: 22.1 stays 22.1
// instead of becoming 22.100000381469727.
double decimal(float f) { return std::strtod(fmt::format("{}", f).c_str(), nullptr); }

// A property the controller left empty gives no tag at all, rather than a tag with an empty value.
void addTag(orvmetric::TagMap& tags, const char* key, const std::string& v) {
  if (!v.empty()) tags.set(key, v);
}

// The tags every chassis reading carries.
orvmetric::TagMap chassisTags(const RedfishReceiverClientConfig& c, const redfishclient::Chassis& ch) {
  orvmetric::TagMap tags;
  // Four tags are set here at most, and readThermal and readPower add up to four more for each
  // reading.
  tags.reserve(8);
  tags.set("type", "node");
  addTag(tags, "hostname", c.Hostname);
  addTag(tags, "chassis_typ", ch.ChassisType);
  addTag(tags, "chassis_name", ch.Name);
  return tags;
}

// The length is counted in bytes, and the mark comes on top: a body of 5000 bytes gives 1024 bytes
// and "...".
std::string clip(const std::string& body) {
  if (body.size() <= kMaxLoggedBody) return body;
  return body.substr(0, kMaxLoggedBody) + "...";
}

}  // namespace

std::pair<std::unique_ptr<Receiver>, orvcore::Error> NewRedfishReceiver(const std::string& name, const std::string& raw) {
  return RedfishReceiver::New(name, raw);
}

// The loop's callback holds a pointer to this object, so the loop is stopped before the members
// are destroyed. After an explicit Close this call does nothing.
RedfishReceiver::~RedfishReceiver() { Close(); }

// On failure the result is a null receiver with the error, which has also been logged here under
// the receiver's name. Checks on a single entry come first, those on the whole host list after the
// loop.
std::pair<std::unique_ptr<Receiver>, orvcore::Error> RedfishReceiver::New(const std::string& name,
                                                                      const std::string& raw) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<RedfishReceiver> r(new RedfishReceiver());
  // Set before anything can fail, because dn refers to it and each message below is logged under
  // it.
  r->name = "RedfishReceiver(" + name + ")";
  const std::string& dn = r->name;
  auto fail = [&](const std::string& msg) -> std::pair<std::unique_ptr<Receiver>, orvcore::Error> {
    orvlogger::ComponentError(dn, msg);
    return {nullptr, orvcore::Error(msg)};
  };

  Entry e;
  // Empty text leaves the defaults of Entry in place; with no client entries, New then ends at the
  // "at least one client config" check.
  if (!raw.empty()) {
    if (orvcore::Error err = readEntry(raw, e)) {
      orvlogger::ComponentError(dn, "Error reading config:", err.message());
      return {nullptr, err};
    }
  }
  // Both durations take the same path: text is the configured string, out the member that gets the
  // result. A member is written only after its text has been parsed and found positive.
  for (auto [key, text, out] : {std::tuple<const char*, std::string*, orvcore::Duration*>{"interval", &e.interval,
                                                                                        &r->interval_},
                                {"http_timeout", &e.httpTimeout, &r->httpTimeout_}}) {
    auto d = orvcore::ParseDuration(*text);
    if (!d) {
      orvcore::Error err(std::string("Failed to parse duration string ") + key + "='" + *text +
                     "': time: invalid duration " + orvcore::Quote(*text));
      orvlogger::Error(dn, err);
      return {nullptr, err};
    }
    // A zero period would make the poll loop spin, a zero time limit would
    // let one dead controller hold a worker for ever.
    if (d->count() <= 0) return fail(std::string(key) + " must be greater than zero: " + *text);
    *out = *d;
  }
  // Has to be set before the client options below are built from it.
  r->insecure_ = e.httpInsecure;
  // At shutdown a poll sends no more requests but the logouts, and cuts
  // those under way short at half the budget, as tools are killed then, so
  // that a slow or endless controller never holds up the stop. A Close on
  // its own lets reads under way finish.
  redfishclient::ClientOptions co{r->httpTimeout_, r->insecure_};
  // These two callbacks capture nothing, so they do not depend on the receiver's lifetime or
  // state.
  co.stopping = [] { return orvchan::ShuttingDown(); };
  // The time left is asked for only once a shutdown has begun. With a budget of 8 s, for example,
  // requests would be cut once 4 s or less remain.
  co.abort = [] {
    return orvchan::ShuttingDown() &&
           orvchan::ShutdownTimeLeft(orvchan::kDefaultShutdownBudget) <= orvchan::kDefaultShutdownBudget / 2;
  };
  r->http_ = std::make_unique<redfishclient::HttpClient>(std::move(co));

  for (size_t i = 0; i < e.clients.size(); ++i) {
    const ClientEntry& ce = e.clients[i];
    // Entries are numbered from 0 in the messages.
    const std::string num = std::to_string(i);
    std::optional<std::string> endpoint = ce.endpoint ? ce.endpoint : e.endpoint;
    if (!endpoint) return fail("client config number " + num + " requires endpoint");
    // Checked on the pattern, before any host is put in. The message gives the entry's number and
    // not the endpoint, as that would log the very password it complains about.
    if (holdsCredentials(*endpoint))
      return fail("client config number " + num +
                  " has an endpoint with credentials in it; give them as username and password");
    std::optional<std::string> user = ce.username ? ce.username : e.username;
    if (!user) return fail("client config number " + num + " requires username");
    std::optional<std::string> pw = ce.password ? ce.password : e.password;
    if (!pw) return fail("client config number " + num + " requires password");
    // The switches are turned round further down, when they become the do... flags of each host.
    const bool disablePower = e.disablePower || ce.disablePower;
    const bool disableProcessor = e.disableProcessor || ce.disableProcessor;
    const bool disableThermal = e.disableThermal || ce.disableThermal;
    // One set for all hosts of the entry, so a long host list does not copy it each time.
    // std::less<> lets excluded look up a string_view without building a string.
    auto excl = std::make_shared<std::set<std::string, std::less<>>>(ce.exclude.begin(), ce.exclude.end());
    excl->insert(e.exclude.begin(), e.exclude.end());
    auto [hosts, herr] = hostlist::Expand(ce.hostList);
    if (herr)
      return fail("client config number " + num + " failed to parse host list " + ce.hostList + ": " +
                  herr.message());
    // Bounds the memory the expanded addresses take, counted anew for each client entry. A short
    // host list can name very many hosts: an endpoint of 1000 bytes for 100000 of them would come
    // to 100 MB. The sum is checked before the address is stored.
    size_t urlBytes = 0;
    for (const auto& h : hosts) {
      auto [url, uerr] = hostlist::ExpandPattern(*endpoint, h);
      if (uerr) return fail("client config number " + num + " has invalid endpoint: " + uerr.message());
      urlBytes += url.size();
      if (urlBytes > hostlist::kMaxBytes)
        return fail("client config number " + num + " has invalid endpoint: addresses of the host list too large");
      RedfishReceiverClientConfig c;
      c.Hostname = h;
      c.isExcluded = excl;
      c.doPowerMetric = !disablePower;
      c.doProcessorMetrics = !disableProcessor;
      c.doThermalMetrics = !disableThermal;
      c.endpoint = std::move(url);
      c.username = *user;
      c.password = *pw;
      r->clients_.push_back(std::move(c));
    }
  }
  // Checked before the cap below, so that a zero or negative value is refused rather than carried
  // into fanout_.
  if (e.fanout <= 0) return fail("fanout must be greater than zero: " + std::to_string(e.fanout));
  // More workers than hosts would have nothing to do: a fanout of 64 with 3 hosts gives 3. With no
  // hosts it gives 0, which the next check refuses, so poll has at least one worker.
  r->fanout_ = static_cast<int>(std::min<int64_t>(e.fanout, static_cast<int64_t>(r->clients_.size())));
  if (r->clients_.empty()) return fail("at least one client config is required");
  // Covers all client entries together, so a host named by two overlapping host lists is refused.
  // The views point into the Hostname strings of clients_, which must not grow or move while seen
  // is in use.
  std::set<std::string_view> seen;
  for (const auto& c : r->clients_)
    if (!seen.insert(c.Hostname).second) return fail("Found duplicate client config for host " + c.Hostname);

  if (r->insecure_)
    orvlogger::ComponentInfo(dn, "WARNING: http_insecure is set, the TLS certificates of the Redfish services are "
                                 "not verified");
  orvlogger::ComponentInfo(dn, "Monitoring", r->clients_.size(), "clients");
  orvlogger::ComponentInfo(dn, "Monitoring interval:", r->interval_);
  orvlogger::ComponentInfo(dn, "Monitoring parallel fanout:", r->fanout_);
  return {std::move(r), orvcore::Error()};
}

// A second call, or a call after Close, does nothing and reports no error; started_ and closed_
// are never reset, so a closed receiver cannot be started again. Both are plain bools, so Start
// and Close must not run at the same time.
orvcore::Error RedfishReceiver::Start() {
  if (started_ || closed_) return {};
  started_ = true;
  orvlogger::ComponentDebug(name, "START");
  loop_.Start(name, interval_, [this] { poll(); });
  orvlogger::ComponentDebug(name, "STARTED");
  return {};
}

// One round over all hosts, with its own queue and threads. Each index is queued once and the
// workers are joined before the return, so a host's item is never used by two workers and its sets
// need no lock.
void RedfishReceiver::poll() {
  // Bounded, so that the loop below waits while all workers are busy and can still notice the
  // stop, instead of queueing every host at once.
  auto q = orvchan::MakeChan<size_t>(static_cast<size_t>(fanout_));
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(fanout_));
  for (int w = 0; w < fanout_; ++w) {
    workers.emplace_back([this, q] {
      size_t i = 0;
      while (q->Recv(i)) {
        // A host's records are counted once it is read: what this thread put.
        const uint64_t before = orvchan::SentByThisThread();
        // A failed host does not end the worker, which goes on with the next one. During shutdown
        // errors are not logged, since requests are then refused or cut short on purpose.
        if (orvcore::Error err = readHost(clients_[i]); err && !orvchan::ShuttingDown())
          orvlogger::ComponentError(name, err.message());
        // Taken whether or not readHost failed, so the records put before a failure are counted
        // too.
        const uint64_t put = orvchan::SentByThisThread() - before;
        CountHandOver(status.get(), put, put);
      }
    });
  }
  for (size_t i = 0; i < clients_.size(); ++i) {
    // A copy, because the drain below receives into v; i stays the loop's own counter.
    size_t v = i;
    bool sent = false, doneVal = false, doneOk = false;
    // Waits until the queue has room or the loop is told to stop, whichever comes first. Case 1 is
    // the second one, the done queue.
    int which = orvchan::Select(orvchan::SendCase(q, v, sent), orvchan::RecvCase(loop_.Done(), doneVal, doneOk));
    if (which == 1) {
      // Stopping: the hosts still queued are not read in this poll.
      q->Close();
      size_t dropped = 0;
      while (q->TryRecv(v) == 1) ++dropped;
      orvlogger::ComponentDebug(name, "closing: hosts not read in this poll:", dropped + clients_.size() - i - 1);
      break;
    }
  }
  // Without this the workers would wait in Recv for more hosts and the joins would never return.
  // The joins are needed as well: destroying a std::thread that is still joinable ends the
  // program.
  q->Close();
  for (auto& t : workers) t.join();
}

// Compares whole names, and no set means nothing is excluded. The name "temperature" covers both
// the chassis sensors and the processors.
bool RedfishReceiver::excluded(const RedfishReceiverClientConfig& c, std::string_view metric) const {
  return c.isExcluded && c.isExcluded->count(metric) > 0;
}

// The time comes from the caller, so that all readings of one answer carry the same stamp. The
// tags and meta are moved out, which is why callers build them anew for each reading.
void RedfishReceiver::putReading(std::string_view metric, orvmetric::TagMap&& tags, orvmetric::MetaMap&& meta,
                                 float value, orvcore::Time t) {
  // A number beyond any range (a controller's 400 digits): that reading
  // only is left out.
  if (std::isnan(value)) {
    orvcore::CountDropped(name, "reading out of range");
    return;
  }
  orvmetric::FieldMap fields;
  fields.set("value", decimal(value));
  auto [m, err] = orvmetric::New(metric, std::move(tags), std::move(meta), std::move(fields), t);
  if (!err) put(std::move(m));
}

// Without a record or a sink this does nothing; a record that the queue refuses is counted as
// dropped.
void RedfishReceiver::put(orvmetric::OrvMetricPtr m) {
  if (m && sink && !sink->Send(std::move(m))) orvcore::CountDropped(name, "queue closed");
}

// Reads one host in one session. The first error ends the read: if the thermal resource of the
// second chassis fails, the remaining chassis, the power values and the processors are left for
// the next poll, while records already put stay put.
orvcore::Error RedfishReceiver::readHost(RedfishReceiverClientConfig& c) {
  auto [conn, cerr] = redfishclient::Connection::Connect(*http_, c.endpoint, c.username, c.password);
  // The message shows the settings in use but leaves the password out.
  if (cerr)
    return orvcore::Error("readMetrics: Failed to connect to redfish service: username='" + c.username +
                      "' endpoint='" + c.endpoint + "' basic_auth=false http_timeout=" +
                      orvcore::FormatDuration(httpTimeout_) + " http_insecure=" + (insecure_ ? "true" : "false") + ": " +
                      cerr.message());
  // The session ends on every way out: controllers allow only a few.
  struct LogoutGuard {
    RedfishReceiver* r;
    redfishclient::Connection* conn;
    // Refers to the Hostname in the clients_ item, which outlives the guard.
    const std::string& host;
    ~LogoutGuard() {
      // A destructor cannot change what readHost returns, so a failed logout is logged here. The
      // guard is declared after conn and is therefore destroyed first, while the connection still
      // exists.
      if (orvcore::Error err = conn->Logout())
        orvlogger::ComponentError(r->name, "readMetrics: Failed to log out of " + host + ":", err.message());
    }
  } guard{this, conn.get(), c.Hostname};

  // The guard is already in place, so Logout is also called when creating the session fails.
  if (!conn->HasSession())
    if (orvcore::Error err = conn->CreateSession())
      return orvcore::Error("readMetrics: Failed to create a session: " + err.message());

  // Listed once and used for both the thermal and the power pass; with both switched off the
  // request is saved.
  std::vector<redfishclient::Chassis> chassis;
  if (c.doThermalMetrics || c.doPowerMetric)
    if (orvcore::Error err = conn->ListChassis(chassis))
      return orvcore::Error("readMetrics: Failed to get chassis: " + err.message());
  std::vector<redfishclient::System> systems;
  if (c.doProcessorMetrics)
    if (orvcore::Error err = conn->ListSystems(systems))
      return orvcore::Error("readMetrics: Failed to get computer systems: " + err.message());
  // Counts in its destructor, so the number is also reported when one of the reads below returns
  // early. Being declared after the logout guard, it runs before the logout.
  struct SkipCount {
    RedfishReceiver* r;
    redfishclient::Connection* conn;
    ~SkipCount() {
      if (size_t n = conn->TakeSkippedMembers()) orvcore::CountDropped(r->name, "collection members beyond 256", n);
    }
  } skipCount{this, conn.get()};

  if (c.doThermalMetrics)
    for (const auto& ch : chassis)
      if (orvcore::Error err = readThermal(*conn, c, ch)) return err;
  if (c.doPowerMetric)
    for (const auto& ch : chassis)
      if (orvcore::Error err = readPower(*conn, c, ch)) return err;
  if (c.doProcessorMetrics) {
    std::vector<redfishclient::Processor> procs;
    for (const auto& s : systems) {
      if (orvcore::Error err = conn->ListProcessors(s, procs))
        return orvcore::Error("readMetrics: Failed to get processors of system " + orvcore::Quote(s.ODataID) + ": " + err.message());
      for (const auto& p : procs)
        if (orvcore::Error err = readProcessor(*conn, c, p)) return err;
    }
  }
  return {};
}

// A chassis without the resource sends nothing for it; say so once, so that
// missing records have an explanation in a debug log.
void RedfishReceiver::reportAbsent(RedfishReceiverClientConfig& c, const char* resource, const redfishclient::Chassis& ch) {
  // The set lives in the clients_ item and so lasts from poll to poll. The resource is part of the
  // key, so a chassis lacking both Thermal and Power is reported once for each.
  if (!c.reportedAbsent.insert(std::string(resource) + " " + ch.ODataID).second) return;
  // Relies on resource being "Thermal" or "Power": only the first letter is looked at, and
  // anything not starting with "T" is described as power.
  orvlogger::ComponentDebug(name, "readMetrics: chassis " + ch.ODataID + " of " + c.Hostname + " has no " + resource +
                                      " resource; its " + (resource[0] == 'T' ? "thermal" : "power") +
                                      " metrics are not read");
}

// A chassis without the resource is not an error, so the host's other readings go on.
orvcore::Error RedfishReceiver::readThermal(redfishclient::Connection& conn, RedfishReceiverClientConfig& c,
                                        const redfishclient::Chassis& ch) {
  redfishclient::Thermal th;
  bool present = false;
  if (orvcore::Error err = conn.GetThermal(ch, th, present))
    return orvcore::Error("readMetrics: Failed to get thermal resource of chassis " + orvcore::Quote(ch.ODataID) + ": " + err.message());
  if (!present) {
    reportAbsent(c, "Thermal", ch);
    return {};
  }
  // Taken after the answer has arrived and shared by its temperatures and fans.
  const orvcore::Time t = orvcore::Now();
  if (!excluded(c, "temperature")) {
    for (const auto& tp : th.Temperatures) {
      // A sensor that reports no state is read; one with a state other than "Enabled" is skipped.
      if (!tp.State.empty() && tp.State != "Enabled") continue;
      orvmetric::TagMap tags = chassisTags(c, ch);
      addTag(tags, "temperature_id", tp.Id);
      addTag(tags, "temperature_member_id", tp.MemberId);
      addTag(tags, "temperature_physical_context", tp.PhysicalContext);
      addTag(tags, "temperature_name", tp.Name);
      putReading("temperature", std::move(tags), {{"source", name}, {"group", "Temperature"}, {"unit", "degC"}},
                 tp.ReadingCelsius, t);
    }
  }
  if (!excluded(c, "fan_speed")) {
    for (const auto& f : th.Fans) {
      // Stricter than for temperatures: a fan that reports no state is skipped as well.
      if (f.State != "Enabled") continue;
      orvmetric::TagMap tags = chassisTags(c, ch);
      addTag(tags, "fan_id", f.Id);
      addTag(tags, "fan_member_id", f.MemberId);
      addTag(tags, "fan_physical_context", f.PhysicalContext);
      addTag(tags, "fan_name", f.Name);
      // The unit is the controller's own, as Redfish allows fan readings in RPM or in percent.
      putReading("fan_speed", std::move(tags), {{"source", name}, {"group", "FanSpeed"}, {"unit", f.ReadingUnits}},
                 f.Reading, t);
    }
  }
  return {};
}

// Each power control gives up to four records, one per value, that share their time, tags and
// interval.
orvcore::Error RedfishReceiver::readPower(redfishclient::Connection& conn, RedfishReceiverClientConfig& c,
                                      const redfishclient::Chassis& ch) {
  redfishclient::Power pw;
  bool present = false;
  if (orvcore::Error err = conn.GetPower(ch, pw, present))
    return orvcore::Error("readMetrics: Failed to get power resource of chassis " + orvcore::Quote(ch.ODataID) + ": " + err.message());
  if (!present) {
    reportAbsent(c, "Power", ch);
    return {};
  }
  const orvcore::Time t = orvcore::Now();
  for (const auto& pc : pw.PowerControls) {
    if (!pc.State.empty() && pc.State != "Enabled") continue;
    // The name is both the record's metric and the key looked up in the exclude list, so each
    // value can be left out on its own: excluding "max_consumed_watts" leaves three records per
    // control.
    const std::pair<const char*, float> values[] = {{"consumed_watts", pc.PowerConsumedWatts},
                                                    {"average_consumed_watts", pc.AverageConsumedWatts},
                                                    {"min_consumed_watts", pc.MinConsumedWatts},
                                                    {"max_consumed_watts", pc.MaxConsumedWatts}};
    // Worked out once per control and attached to all its values, including the plain
    // "consumed_watts".
    const std::string interval = ShortestFixed(pc.IntervalInMin);
    for (const auto& [metric, v] : values) {
      if (excluded(c, metric)) continue;
      orvmetric::TagMap tags = chassisTags(c, ch);
      addTag(tags, "power_control_id", pc.Id);
      addTag(tags, "power_control_member_id", pc.MemberId);
      addTag(tags, "power_control_physical_context", pc.PhysicalContext);
      addTag(tags, "power_control_name", pc.Name);
      putReading(metric, std::move(tags),
                 {{"source", name}, {"group", "Energy"}, {"unit", "watts"}, {"interval_in_minutes", interval}}, v, t);
    }
  }
  return {};
}

// The address is built from the processor's own id, not taken from a link in its document, so
// whether the metrics exist shows only in the answer to the request.
orvcore::Error RedfishReceiver::readProcessor(redfishclient::Connection& conn, RedfishReceiverClientConfig& c,
                                          const redfishclient::Processor& p) {
  // "…/CPU1/" and "…/CPU1" name the same processor.
  std::string_view id = p.ODataID;
  while (id.size() > 1 && id.back() == '/') id.remove_suffix(1);
  // "/redfish/v1/Systems/1/Processors/CPU1/" gives ".../CPU1/ProcessorMetrics" with a single
  // slash. The same text is the key of the skip set, so both spellings of an id find the same
  // entry.
  const std::string addr = std::string(id) + "/ProcessorMetrics";
  if (c.skipProcessorMetricsURL.count(addr)) return {};
  std::string body;
  // Starts at 0, so that an error for which no HTTP status was set is not taken for a 404. Inside
  // this method the name hides the receiver's own status member.
  long status = 0;
  if (orvcore::Error err = conn.Get(addr, body, status)) {
    // Only a 404 is remembered; after any other error the address is asked again in the next poll.
    // Nothing removes an address from the set, so metrics that appear later are not read until the
    // receiver is created anew.
    if (status == 404) {
      // Not every processor has metrics; asking again would cost every poll.
      c.skipProcessorMetricsURL.insert(addr);
      return {};
    }
    return orvcore::Error("readMetrics: Failed to GET processor metrics " + orvcore::Quote(addr) + ": " + err.message());
  }
  redfishclient::ProcessorMetrics pm;
  if (orvcore::Error err = redfishclient::ParseProcessorMetrics(body, pm))
    return orvcore::Error("unable to unmarshal JSON='" + clip(body) + "' for processor metrics: " + err.message());
  const orvcore::Time t = orvcore::Now();
  // Builds a fresh map on each call, as putReading moves the tags out.
  auto tags = [&]() {
    orvmetric::TagMap tg;
    tg.reserve(5);
    tg.set("type", "socket");
    addTag(tg, "hostname", c.Hostname);
    addTag(tg, "processor_typ", p.ProcessorType);
    addTag(tg, "processor_name", p.Name);
    addTag(tg, "processor_id", p.Id);
    return tg;
  };
  // An exact comparison is right here, since a float holds 65535 without rounding. NaN is unequal
  // to it and goes on to putReading, which counts it as dropped.
  if (!excluded(c, "consumed_power") && pm.ConsumedPowerWatt != kNoPowerReading) {
    putReading("consumed_power", tags(), {{"source", name}, {"group", "Energy"}, {"unit", "watts"}},
               pm.ConsumedPowerWatt, t);
  }
  if (!excluded(c, "temperature")) {
    putReading("temperature", tags(), {{"source", name}, {"group", "Temperature"}, {"unit", "degC"}},
               pm.TemperatureCelsius, t);
  }
  return {};
}

// Does its work once. closed_ is set before the loop is stopped, and a receiver that was never
// started is closed the same way.
void RedfishReceiver::Close() {
  if (closed_) return;
  closed_ = true;
  orvlogger::ComponentDebug(name, "CLOSE");
  loop_.Stop();
  orvlogger::ComponentDebug(name, "DONE");
}

// The shortest form that reads back as the value (fmt's), with its exponent
// written out: its digits are the fewest, and moving the decimal point adds
// only zeros. Printing the float's exact value instead would give
// 100000002004087734272 for 1e20.
std::string ShortestFixed(float f) {
  // Traced for 1e20: fmt gives "1e+20", the digits are "1" with the point after 1 of them, and the
  // exponent moves it to 21. That is 20 places past the digits, so 20 zeros are added.
  std::string s = fmt::format("{}", f);
  const size_t e = s.find_first_of("eE");
  // Most everyday values leave here, such as "0.5"; "inf" and "nan" hold no "e" and are returned
  // unchanged too.
  if (e == std::string::npos) return s;
  // atoi takes the sign and leading zeros as they come: "+20" gives 20, "-07" gives -7.
  const int exp = std::atoi(s.c_str() + e + 1);
  // A view into s, which must stay unchanged while the mantissa is read.
  std::string_view mant(s.data(), e);
  std::string out;
  if (!mant.empty() && mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  // Where the decimal point stands, as a number of digits before it; -1 means none has been seen,
  // and then it belongs after the last digit.
  int point = -1;
  for (char c : mant) {
    if (c == '.')
      point = static_cast<int>(digits.size());
    else
      digits.push_back(c);
  }
  if (point < 0) point = static_cast<int>(digits.size());
  point += exp;
  const int n = static_cast<int>(digits.size());
  if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else if (point <= 0) {
    // The value is below one: "1.5e-07" has the digits "15" and the point at 1 - 7 = -6, giving
    // "0.", six zeros and "15".
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    // The point falls between the digits: "125" with the point at 2 gives "12.5".
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

}  // namespace receivers
