/*
 * Reads temperatures from the kernel's hwmon files and sends them in whole degrees. Init does the
 * discovery: it finds the input files, derives a metric name from the device name and label beside
 * each, picks the tags and reads the optional limits. Read then only rereads the input files of
 * the sensors found and adds the stored limits. Sensors that appear later are therefore not seen
 * until a new collector is initialised.
 */
#include "collectors/tempMetric.h"

#include <fmt/format.h>

#include <cerrno>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

// The pattern below ends in this suffix, so each path found is long enough for sibling to cut it
// off; the two must be changed together. temp1_input becomes temp1_label, temp1_max or temp1_crit.
constexpr std::string_view kInputSuffix = "_input";
constexpr const char* kPattern = "/sys/class/hwmon/*/temp*_input";

// path with its ending "_input" replaced by suffix.
std::string sibling(const std::string& inputPath, std::string_view suffix) {
  return inputPath.substr(0, inputPath.size() - kInputSuffix.size()) + std::string(suffix);
}

std::string readStripped(const std::string& nodePath, std::string& buf) {
  // An unreadable file and a blank one both give an empty string, so optional files need no
  // separate check. The result is a copy, which lets callers reuse the buffer at once.
  if (!hostfs::ReadNode(nodePath, buf)) return {};
  return std::string(orvcore::TrimSpace(buf));
}

std::string replaceFirst(const std::string& s, std::string_view what, std::string_view with) {
  size_t p = s.find(what);
  if (p == std::string::npos) return s;
  std::string r = s;
  r.replace(p, what.size(), with);
  return r;
}

// Joins name and label, lower-cases ASCII letters, turns spaces into underscores and makes sure
// "temp" occurs. coretemp with "Core 0" gives temp_core_0, nvme with "Composite" gives
// temp_nvme_composite, and acpitz without a label gives temp_acpitz.
std::string metricNameFor(const std::string& name, const std::string& label) {
  std::string m;
  if (name == "coretemp" && (label.starts_with("Core ") || label.starts_with("Package id ")))
    m = "temp_" + label;
  else if (!name.empty() && !label.empty())
    m = name + "_" + label;
  else
    m = name.empty() ? label : name;
  for (char& c : m) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    else if (c == ' ')
      c = '_';
  }
  // Also needed for the limit names, which are made by replacing the first "temp" in this name.
  if (m.find("temp") == std::string::npos) m = "temp_" + m;
  return m;
}

orvcore::Error parseConfig(const std::string& raw, std::vector<std::string>& exclude,
                       std::vector<std::pair<std::string, orvmetric::TagMap>>& overrides, bool& reportMax,
                       bool& reportCrit) {
  orvconfig::Binder b;
  b.StringList("exclude_metrics", exclude).Bool("report_max_temperature", reportMax);
  b.Bool("report_critical_temperature", reportCrit);
  // Checks the nested object by hand so that an error names the exact key. Entries before a bad
  // one may already be in the list, but Init then fails, and the next Init starts from an empty
  // configuration.
  b.Custom("tag_override", [&](const orvconfig::json& to) {
    if (!to.is_object()) return orvcore::Error("tag_override: expected an object");
    for (auto it = to.begin(); it != to.end(); ++it) {
      if (!it.value().is_object()) return orvcore::Error("tag_override." + it.key() + ": expected an object");
      orvmetric::TagMap tags;
      for (auto t = it.value().begin(); t != it.value().end(); ++t) {
        if (!t.value().is_string())
          return orvcore::Error("tag_override." + it.key() + "." + t.key() + ": expected a string");
        tags.set(t.key(), t.value().get<std::string>());
      }
      overrides.emplace_back(it.key(), std::move(tags));
    }
    return orvcore::Error();
  });
  return b.BindText(raw, "config");
}

}  // namespace

orvcore::Error TempCollector::Init(const std::string& rawConfig) {
  if (init) return {};
  name = "TempCollector";
  parallel = true;
  config = Config{};
  sensors_.clear();
  if (auto err = parseConfig(rawConfig, config.excludeMetrics, config.tagOverride, config.reportMaxTemp,
                             config.reportCriticalTemp))
    return err;
  meta = {{"source", name}, {"group", "IPMI"}, {"unit", "degC"}};

  std::vector<std::string> inputs;
  if (auto err = hostfs::Glob(kPattern, inputs))
    return orvcore::Error::Unavailable(fmt::format("unable to glob files with pattern '{}': {}", kPattern, err.message()));
  // Finding no input at all is reported as unavailable, as is the case further down where none of
  // them proves usable.
  if (inputs.empty()) return orvcore::Error::Unavailable(fmt::format("unable to find any files with pattern '{}'", kPattern));

  std::string buf;
  for (const std::string& file : inputs) {
    TempCollectorSensor s;
    std::string dir = file.substr(0, file.rfind('/'));
    s.name = readStripped(dir + "/name", buf);
    s.label = readStripped(sibling(file, "_label"), buf);
    // Without either text there is nothing to build a metric name from.
    if (s.name.empty() && s.label.empty()) continue;
    s.metricName = metricNameFor(s.name, s.label);
    s.file = file;
    // A trial read: an input that cannot be read now is left out for good instead of logging an
    // error at each reading.
    if (!hostfs::ReadNode(file, buf)) continue;

    s.tags = {{"type", "node"}};
    for (const auto& [key, tags] : config.tagOverride) {
      // The key may occur anywhere in the path, and the first match wins. Its tags replace the
      // default map entirely, so type=node is gone unless the override names it.
      if (file.find(key) != std::string::npos) {
        s.tags = tags;
        break;
      }
    }
    int64_t v = 0;
    // ParseInt64 returns an error that tests true, so the negation means success. The file holds
    // millidegrees: 84500 is stored as 84. A missing or unparsable limit leaves 0, which Read
    // takes as none.
    if (config.reportMaxTemp && !orvcore::ParseInt64(readStripped(sibling(file, "_max"), buf), 10, v)) {
      s.maxTemp = v / 1000;
      // temp_core_0 becomes max_temp_core_0.
      s.maxTempName = replaceFirst(s.metricName, "temp", "max_temp");
    }
    if (config.reportCriticalTemp && !orvcore::ParseInt64(readStripped(sibling(file, "_crit"), buf), 10, v)) {
      s.critTemp = v / 1000;
      s.critTempName = replaceFirst(s.metricName, "temp", "crit_temp");
    }
    sensors_.push_back(std::move(s));
  }
  if (sensors_.empty()) return orvcore::Error::Unavailable("no temperature sensors found");
  init = true;
  return {};
}

void TempCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  orvmetric::FieldMap fields;
  for (const TempCollectorSensor& s : sensors_) {
    if (!hostfs::ReadNode(s.file, buf_)) {
      // errno is taken directly after the failed read, before formatting or logging can change it.
      orvcore::Error err = orvcore::OsError("open", s.file, errno);
      orvlogger::ComponentError(name, fmt::format("Read(): Failed to read file '{}': {}", s.file, err.message()));
      continue;
    }
    std::string_view text = orvcore::TrimSpace(buf_);
    int64_t milli = 0;
    if (auto err = orvcore::ParseInt64(text, 10, milli)) {
      orvlogger::ComponentError(
          name, fmt::format("Read(): Failed to convert temperature '{}' to int64: {}", text, err.message()));
      // One bad sensor does not stop the rest, and it is tried again at the next reading.
      continue;
    }
    // Integer division drops the fraction towards zero: 45900 gives 45 and -1500 gives -1.
    fields.set("value", orvmetric::FieldValue(int64_t{milli / 1000}));
    Send(out, s.metricName, s.tags, meta, fields, orvcore::Now());
    // The limit goes out with each good reading of its sensor, under the same tags; it is not read
    // again from the file.
    if (config.reportMaxTemp && s.maxTemp != 0) {
      fields.set("value", orvmetric::FieldValue(s.maxTemp));
      Send(out, s.maxTempName, s.tags, meta, fields, orvcore::Now());
    }
    if (config.reportCriticalTemp && s.critTemp != 0) {
      fields.set("value", orvmetric::FieldValue(s.critTemp));
      Send(out, s.critTempName, s.tags, meta, fields, orvcore::Now());
    }
  }
}

}  // namespace collectors
