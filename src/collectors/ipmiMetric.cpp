/*
 * Reads the sensors of the machine through ipmitool or, where that is not found, through
 * ipmi-sensors, and sends one record per numeric reading. Init looks up both tools and fails only
 * if neither exists; an empty path marks a missing tool and decides which method Read calls.
 * readIpmiTool parses lines as they arrive and holds the records back until the command has ended,
 * while readIpmiSensors parses the complete output afterwards. Both use the same helpers to split
 * lines, test readings and form metric names.
 */
#include "collectors/ipmiMetric.h"

#include <fmt/format.h>

#include <cmath>

#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvExec/orvExec.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

// Empty fields are kept so that columns hold their index: "a||b" gives three parts, and empty text
// gives one empty part. The parts are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// A reading is a finite number: ipmitool's "na" and ipmi-sensors' "N/A"
// are not, and neither would be a NaN that no sink could write.
bool reading(std::string_view s, double& v) { return !orvcore::ParseFloat64(s, v) && std::isfinite(v); }

// "CPU Temp" becomes "cpu_temp". Only blanks and ASCII capitals change; other characters, such as
// the sign in "+3.3V", stay.
std::string metricName(std::string_view sensor) {
  std::string n(sensor);
  for (char& c : n) {
    if (c == ' ')
      c = '_';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return n;
}

}  // namespace

orvcore::Error IpmiCollector::Init(const std::string& rawConfig) {
  if (init) return {};
  name = "IpmiCollector";
  parallel = true;
  meta = {{"source", name}, {"group", "IPMI"}};
  config = Config{};
  // Emptied so that an earlier failed call leaves no path behind for Read to choose by.
  ipmitool_.clear();
  ipmisensors_.clear();
  orvconfig::Binder b;
  b.String("ipmitool_path", config.ipmitoolPath).String("ipmisensors_path", config.ipmisensorsPath);
  b.StringList("exclude_devices", config.excludeDevices);
  b.Duration(support::kCommandTimeoutKey, config.commandTimeout);
  if (auto err = b.BindText(rawConfig, "config")) return err;
  if (auto err = support::CheckCommandTimeout(config.commandTimeout)) return err;
  // A tool that is not found is no error by itself; its path just stays empty.
  if (auto [p, err] = orvexec::LookPath(config.ipmitoolPath); !err) ipmitool_ = p;
  if (auto [p, err] = orvexec::LookPath(config.ipmisensorsPath); !err) ipmisensors_ = p;
  if (ipmitool_.empty() && ipmisensors_.empty()) return orvcore::Error::Unavailable("no IPMI reader found");
  runner_.Setup(name, config.commandTimeout);
  init = true;
  return {};
}

void IpmiCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  runner_.BeginReading();
  if (!ipmitool_.empty())
    readIpmiTool(out);
  else
    readIpmiSensors(out);
}

void IpmiCollector::readIpmiTool(const MetricChan& out) {
  const std::vector<std::string> args{"sensor"};
  orvmetric::TagMap tags{{"type", "node"}};
  orvmetric::MetaMap recMeta = meta;
  orvmetric::FieldMap fields;
  orvexec::Options opt;
  // "name | reading | unit | status | thresholds...": lines are parsed while
  // the tool is still walking the sensor repository; the records wait for
  // its end, since a run killed at the time limit sends nothing.
  std::vector<orvmetric::OrvMetricPtr> records;
  // The callback writes to locals of this method through references, so it must not be called
  // after the method returns.
  opt.onStdoutLine = [&](std::string_view line) {
    auto parts = split(line, '|');
    if (parts.size() < 3) return;
    double v = 0;
    if (!reading(orvcore::TrimSpace(parts[1]), v)) return;
    std::string unit(orvcore::TrimSpace(parts[2]));
    // Other units go out as the tool prints them.
    if (unit == "degrees C")
      unit = "degC";
    else if (unit == "degrees F")
      unit = "degF";
    // Starts again from meta, or a sensor without a unit would inherit the one from the line
    // before.
    recMeta = meta;
    if (!unit.empty()) recMeta.set("unit", unit);
    fields.set("value", orvmetric::FieldValue(v));
    auto [m, merr] = orvmetric::New(metricName(orvcore::TrimSpace(parts[0])), tags, recMeta, fields, orvcore::Now());
    // A record that New refuses is dropped without a message; the remaining lines still count.
    if (!merr) records.push_back(std::move(m));
  };
  orvexec::Result res;
  orvcore::Error err = runner_.Run(ipmitool_, args, res, opt);
  if (res.timedOut) return;  // reported by the runner
  // Comes before the test of err on purpose of order: a run that ended with an error, but within
  // the time limit, still delivers the readings it printed, and the failure is logged after them.
  for (auto& m : records) out->Send(std::move(m));
  if (!err) return;
  const std::string cmd = orvexec::CommandLine(ipmitool_, args);
  // Tells a command that never ran from one that ran and ended badly; only the second has a stderr
  // worth showing.
  if (!res.started) {
    orvlogger::ComponentError(name,
                              fmt::format("readIpmiTool(): Failed to start command \"{}\": {}", cmd, err.message()));
    return;
  }
  orvlogger::ComponentError(
      name, fmt::format("readIpmiTool(): Failed to wait for the end of command \"{}\": {}\n", cmd, err.message()),
      fmt::format("readIpmiTool(): command stderr: \"{}\"\n", res.err));
}

void IpmiCollector::readIpmiSensors(const MetricChan& out) {
  const std::vector<std::string> args{"--comma-separated-output", "--sdr-cache-recreate"};
  orvexec::Result res;
  // Here a failed run sends nothing, even if it printed readings. A time out adds no second
  // message to the runner's.
  if (orvcore::Error err = runner_.Run(ipmisensors_, args, res)) {
    if (!res.timedOut) orvlogger::PlainStderr(err.message());
    return;
  }
  orvmetric::TagMap tags{{"type", "node"}};
  orvmetric::MetaMap recMeta;
  orvmetric::FieldMap fields;
  // "ID,Name,Type,Reading,Units,Event"; the heading and N/A readings do not
  // read as numbers.
  std::string_view text = res.out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a further newline the rest becomes empty, so an unterminated last line is parsed
    // once and the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto parts = split(line, ',');
    // The reading sits at index 3, so four columns are required, while the unit at index 4 is
    // optional. "4,CPU Temp,Temperature,45.00,C,'OK'" sends cpu_temp = 45 with unit C.
    if (parts.size() <= 3) continue;
    double v = 0;
    if (!reading(parts[3], v)) continue;
    recMeta = meta;
    if (parts.size() > 4 && !parts[4].empty()) recMeta.set("unit", std::string(parts[4]));
    fields.set("value", orvmetric::FieldValue(v));
    Send(out, metricName(parts[1]), tags, recMeta, fields, orvcore::Now());
  }
}

}  // namespace collectors
