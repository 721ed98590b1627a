#include "centralConfig.h"

#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/initContext.h"
#include "pkg/orvCore/statusServer.h"
#include "pkg/orvCore/timeutil.h"
#include "pkg/orvLogger/orvLogger.h"

namespace orvmetricd {

orvcore::Error LoadCentralConfiguration(const std::string& path, CentralConfigFile& config, const orvcore::InitContext& ctx) {
  orvconfig::json doc;
  bool openFailed = false;
  if (orvcore::Error err = orvconfig::ReadJson(path, doc, {.firstValueOnly = true}, &openFailed)) {
    // Only the open error gets an entry of its own; the caller reports both.
    if (openFailed) orvlogger::Error(err.message());
    return err;
  }
  orvcore::CheckKeyScope scope("central configuration", ctx);
  orvconfig::Binder b;
  b.String("interval", config.Interval).String("duration", config.Duration);
  b.String("collectors", config.CollectorConfigFile).String("router", config.RouterConfigFile);
  b.String("sinks", config.SinkConfigFile).String("receivers", config.ReceiverConfigFile);
  b.String("status_address", config.StatusAddress).String("status_failing_after", config.StatusFailingAfter);
  b.String("status_username", config.StatusUsername)
      .Secret("status_password", config.StatusPassword)
      .Secret("status_token", config.StatusToken);
  b.Bool("status_expose_series", config.StatusExposeSeries).Int("status_series_max", config.StatusSeriesMax);
  return b.Bind(doc, "a configuration object");
}

// The central settings a running daemon cannot take over: the ticker, the
// status endpoint and the managers are built from them at start.
std::vector<std::string> changedCentralKeys(const CentralConfigFile& a, const CentralConfigFile& b) {
  std::vector<std::string> keys;
  const std::pair<const char*, std::pair<const std::string*, const std::string*>> fields[] = {
      {"interval", {&a.Interval, &b.Interval}},
      {"duration", {&a.Duration, &b.Duration}},
      {"collectors", {&a.CollectorConfigFile, &b.CollectorConfigFile}},
      {"router", {&a.RouterConfigFile, &b.RouterConfigFile}},
      {"sinks", {&a.SinkConfigFile, &b.SinkConfigFile}},
      {"receivers", {&a.ReceiverConfigFile, &b.ReceiverConfigFile}},
      {"status_address", {&a.StatusAddress, &b.StatusAddress}},
      {"status_failing_after", {&a.StatusFailingAfter, &b.StatusFailingAfter}},
  };
  for (const auto& [key, v] : fields)
    if (*v.first != *v.second) keys.push_back(key);
  return keys;
}

namespace {

// How each file is read, and who reports a file that cannot be read: the
// collectors, central and sinks files hold one JSON value followed by
// anything; the router and receivers files are one value throughout.
struct PartReading {
  orvconfig::ReadOptions opts;
  const char* component;  // nullptr: an entry without component
};

PartReading readingOf(ConfigPart part) {
  switch (part) {
    case ConfigPart::kRouter:
      return {{}, "MetricRouter"};
    case ConfigPart::kSinks:
      return {{.firstValueOnly = true}, "SinkManager"};
    case ConfigPart::kCollectors:
      return {{.firstValueOnly = true}, nullptr};
    case ConfigPart::kReceivers:
      return {{}, "ReceiveManager"};
  }
  return {};
}

template <class J>
orvcore::Error readPart(ConfigPart part, const std::string& path, J& out, bool report) {
  const PartReading r = readingOf(part);
  orvcore::Error err = orvconfig::ReadJson(path, out, r.opts);
  if (err && report) {
    if (r.component) orvlogger::ComponentError(r.component, err.message());
    else orvlogger::Error(err.message());
  }
  return err;
}

// Parses a duration setting; false (with the entries written) when it is
// not a positive duration.
bool parsePositive(const std::string& text, const char* key, orvcore::Duration& out) {
  out = orvcore::Duration(0);
  if (!text.empty()) {
    if (auto d = orvcore::ParseDuration(text)) {
      out = *d;
    } else {
      orvlogger::Error(std::string("Configuration value '") + key + "' no valid duration");
    }
  }
  if (out.count() <= 0) {
    orvlogger::Error(std::string("Configuration value '") + key + "' must be greater than zero");
    return false;
  }
  return true;
}
}  // namespace

// The central file's own checks, in start-up order. At start-up the first
// failure ends the process; the configuration check reports them all.
bool checkCentral(RuntimeConfig& rc, bool all) {
  const CentralConfigFile& cf = rc.ConfigFile;
  bool ok = true;
  // A configuration without "interval" gets the same refusal as a zero one:
  // the ticker cannot run without a period.
  if (!parsePositive(cf.Interval, "interval", rc.Interval)) {
    if (!all) return false;
    ok = false;
  }
  if (!cf.Duration.empty() && !parsePositive(cf.Duration, "duration", rc.Duration)) {
    if (!all) return false;
    ok = false;
  }
  struct Required {
    bool missing;
    const char* message;
  };
  const Required order[] = {
      {rc.Interval < rc.Duration, "The interval should be greater than duration"},
      {cf.RouterConfigFile.empty(), "Metric router configuration file must be set"},
      {cf.SinkConfigFile.empty(), "Sink configuration file must be set"},
      {cf.CollectorConfigFile.empty(), "Metric collector configuration file must be set"},
  };
  for (const auto& r : order) {
    if (!r.missing) continue;
    orvlogger::Error(r.message);
    if (!all) return false;
    ok = false;
  }
  std::string host, port;
  if (!cf.StatusAddress.empty() && !orvcore::SplitHostPort(cf.StatusAddress, host, port)) {
    orvlogger::Error("Configuration value 'status_address' must be host:port, not \"" + cf.StatusAddress + "\"");
    if (!all) return false;
    ok = false;
  }
  if (!cf.StatusFailingAfter.empty() && !parsePositive(cf.StatusFailingAfter, "status_failing_after", rc.StatusFailingAfter)) {
    if (!all) return false;
    ok = false;
  }
  if (cf.StatusSeriesMax < 1) {
    orvlogger::Error("Configuration value 'status_series_max' must be at least 1, not " +
                     std::to_string(cf.StatusSeriesMax));
    if (!all) return false;
    ok = false;
  }
  if (cf.StatusUsername.empty() != cf.StatusPassword.empty()) {
    orvlogger::Error(cf.StatusUsername.empty() ? "Configuration value 'status_password' requires 'status_username'"
                                               : "Configuration value 'status_username' requires 'status_password'");
    if (!all) return false;
    ok = false;
  }
  return ok;
}

orvcore::Error ReadConfigPart(ConfigPart part, const std::string& path, orvconfig::json& out, bool report) {
  return readPart(part, path, out, report);
}

orvcore::Error ReadConfigPart(ConfigPart part, const std::string& path, orvconfig::ordered_json& out, bool report) {
  return readPart(part, path, out, report);
}

orvcore::Error ParseConfigPart(ConfigPart part, const std::string& path, const std::string& text, orvconfig::json& out) {
  return orvconfig::ParseFile(path, text, out, readingOf(part).opts);
}

orvcore::Error ParseConfigPart(ConfigPart part, const std::string& path, const std::string& text,
                           orvconfig::ordered_json& out) {
  return orvconfig::ParseFile(path, text, out, readingOf(part).opts);
}

}  // namespace orvmetricd
