/*
 * Turns one line of ipmi-sensors output into a metric record, or into a null pointer when the line
 * is of no use. Parse finds the host by the controller's address, splits the rest into six fields
 * and normalises the sensor's type and name. mapSensor then picks the metric and output unit and
 * shortens the name, which becomes a tag. The checks run from cheap to costly, so the tag, meta
 * and field maps are built only for a line that passed them all.
 */
#include "receivers/ipmiSensorsParser.h"

#include <cmath>

#include "pkg/orvCore/numparse.h"
#include "pkg/orvCore/timeutil.h"

namespace receivers {

namespace {


// Changes ASCII letters only, so the result does not depend on the locale and other bytes stay as
// they are.
void lowerInPlace(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

void cutSuffix(std::string& s, std::string_view p) {
  if (s.ends_with(p)) s.resize(s.size() - p.size());
}
void cutPrefix(std::string& s, std::string_view p) {
  if (s.starts_with(p)) s.erase(0, p.size());
}

// The mapping of a sensor onto a metric: the first matching rule wins.
bool mapSensor(std::string_view type, std::string& name, std::string_view unit, const char*& metric,
               const char*& outUnit) {
  // Looks at the unit alone, whatever the sensor's type. The cuts run in turn on what the previous
  // one left: "pwr_psu1_power" becomes "psu1", and a bare "_power" becomes empty, which Parse has
  // to catch.
  if (unit == "Watts") {
    cutSuffix(name, "_power");
    cutSuffix(name, "_pwr");
    cutPrefix(name, "pwr_");
    metric = "power";
    outUnit = "Watts";
    return true;
  }
  if (type == "voltage" && unit == "Volts") {
    cutPrefix(name, "volt_");
    metric = "voltage";
    outUnit = "Volts";
    return true;
  }
  if (type == "current" && unit == "Amps") {
    metric = "current";
    outUnit = "Ampere";
    return true;
  }
  // The reading is not converted; only the unit's label tells Celsius from Fahrenheit.
  if (type == "temperature" && (unit == "degrees C" || unit == "degrees F")) {
    cutSuffix(name, "_temp");
    metric = "temperature";
    outUnit = unit == "degrees C" ? "degC" : "degF";
    return true;
  }
  if (type == "fan" && unit == "RPM") {
    cutSuffix(name, "_tach");
    cutPrefix(name, "spd_");
    metric = "fan_speed";
    outUnit = "RPM";
    return true;
  }
  if ((type == "cooling device" || type == "other units based sensor") && name == "system_air_flow" &&
      unit == "CFM") {
    name = "system";
    metric = "air_flow";
    outUnit = "CubicFeetPerMinute";
    return true;
  }
  // The full names are compared before the cut, so only "cpu", "io", "mem" or "sys" can come out.
  if ((type == "processor" || type == "other units based sensor") &&
      (name == "cpu_utilization" || name == "io_utilization" || name == "mem_utilization" ||
       name == "sys_utilization") &&
      (unit == "unspecified" || unit == "%")) {
    cutSuffix(name, "_utilization");
    metric = "utilization";
    outUnit = "percent";
    return true;
  }
  return false;
}

}  // namespace

orvmetric::OrvMetricPtr IpmiSensorsParser::Parse(std::string_view line) const {
  if (line.size() > kMaxIpmiLine) return nullptr;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // "<controller>: <record>,<name>,<type>,<reading>,<units>,<event>"
  size_t sep = line.find(": ");
  // A second ": " makes the split between controller and record ambiguous, so such a line is
  // skipped.
  if (sep == std::string_view::npos || line.find(": ", sep + 2) != std::string_view::npos) return nullptr;
  auto host = config_.IPMI2HostMapping.find(line.substr(0, sep));
  if (host == config_.IPMI2HostMapping.end()) return nullptr;
  std::string_view rest = line.substr(sep + 2);
  std::string_view f[6];
  size_t n = 0, start = 0;
  while (true) {
    size_t c = rest.find(',', start);
    // Tested before the store, so a comma after the sixth field ends the parse instead of writing
    // past the array.
    if (n == 6) return nullptr;  // a seventh field
    f[n++] = rest.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start);
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (n != 6) return nullptr;
  const std::string_view reading = f[3], unit = f[4];
  if (reading == "N/A") return nullptr;

  std::string type(f[2]);
  lowerInPlace(type);
  // Trimmed before blanks become underscores, or padding would end up in the name and hide the
  // suffixes. For example, " 01-CPU1 Temp" turns into "01-cpu1_temp", then "cpu1_temp", and
  // mapSensor leaves "cpu1".
  std::string name(orvcore::TrimSpace(f[1]));
  for (char& c : name)
    if (c == ' ') c = '_';
  lowerInPlace(name);
  // A leading "NN-" numbers the sensor, it does not name it.
  if (name.size() >= 3 && name[0] >= '0' && name[0] <= '9' && name[1] >= '0' && name[1] <= '9' && name[2] == '-')
    name.erase(0, 3);

  const char* metric = nullptr;
  const char* outUnit = nullptr;
  if (!mapSensor(type, name, unit, metric, outUnit)) return nullptr;
  // Without a name tag the records of all such sensors of a host would
  // merge into one series.
  if (name.empty()) {
    unnamed_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // Exclusions name the mapped metric, such as "fan_speed", not the sensor's type, so this has to
  // follow the mapping.
  if (config_.isExcluded.count(std::string_view(metric))) return nullptr;
  double value = 0;
  if (orvcore::ParseFloat64(reading, value) || !std::isfinite(value)) return nullptr;

  orvmetric::TagMap tags;
  tags.reserve(3);
  tags.set("type", "node");
  tags.set("hostname", host->second);
  tags.set("name", std::move(name));
  orvmetric::MetaMap meta;
  meta.reserve(3);
  meta.set("group", "IPMI");
  meta.set("source", source_);
  meta.set("unit", outUnit);
  orvmetric::FieldMap fields;
  fields.set("value", value);
  auto [m, err] = orvmetric::New(metric, std::move(tags), std::move(meta), std::move(fields), orvcore::Now());
  if (err) return nullptr;
  return m;
}

}  // namespace receivers
