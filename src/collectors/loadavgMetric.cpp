#include "collectors/loadavgMetric.h"

#include <algorithm>
#include <cerrno>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr std::string_view kLoadavgFile = "/proc/loadavg";

// Word i of s split at every single blank; empty when s has fewer words.
std::string_view word(std::string_view s, size_t i, char sep) {
  size_t pos = 0;
  for (size_t k = 0; k < i; ++k) {
    size_t b = s.find(sep, pos);
    if (b == std::string_view::npos) return {};
    pos = b + 1;
  }
  size_t e = s.find(sep, pos);
  return s.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
}

}  // namespace

orv::Error LoadavgCollector::Init(const orvconfig::json& entry) {
  name = "LoadavgCollector";
  parallel = true;
  std::vector<std::string> exclude;
  orvconfig::Binder b;
  b.StringList("exclude_metrics", exclude);
  if (orv::Error err = b.Bind(entry, "")) return err;
  meta = {{"source", name}, {"group", "LOAD"}};
  sharedMeta_ = SharedMeta(meta);
  tags = {{"type", "node"}};
  auto listed = [&](const char* m) { return std::find(exclude.begin(), exclude.end(), m) != exclude.end(); };
  for (size_t i = 0; i < load_matches.size(); ++i) load_skips[i] = listed(load_matches[i]);
  for (size_t i = 0; i < proc_matches.size(); ++i) proc_skips[i] = listed(proc_matches[i]);
  init = true;
  return {};
}

void LoadavgCollector::Read(orv::Duration, const MetricChan& out) {
  if (!init) return;
  if (!file_.Read(kLoadavgFile, buf)) {
    orv::Error err = orv::OsError("open", hostfs::Path(kLoadavgFile), errno);
    orvlogger::ComponentError(name, "Read(): Failed to read file '" + hostfs::Path(kLoadavgFile) +
                                        "': " + err.message());
    return;
  }
  orv::Time now = orv::Now();
  std::string_view content = buf;
  // A file cut short gives empty words, which fail to convert like any other
  // bad word instead of being read past the end.
  for (size_t i = 0; i < load_matches.size(); ++i) {
    std::string_view w = word(content, i, ' ');
    double v = 0;
    if (orv::Error err = orv::ParseFloat64(w, v)) {
      orvlogger::ComponentError(name, "Read(): Failed to convert '" + std::string(w) +
                                          "' to float64: " + err.message());
      continue;
    }
    if (load_skips[i]) continue;
    fields.set("value", orvmetric::FieldValue(v));
    Send(out, load_matches[i], tags, sharedMeta_, fields, now);
  }
  std::string_view tasks = word(content, 3, ' ');
  for (size_t i = 0; i < proc_matches.size(); ++i) {
    std::string_view w = word(tasks, i, '/');
    int64_t v = 0;
    if (orv::Error err = orv::ParseInt64(w, 10, v)) {
      orvlogger::ComponentError(name, "Read(): Failed to convert '" + std::string(w) +
                                          "' to float64: " + err.message());
      continue;
    }
    if (proc_skips[i]) continue;
    fields.set("value", orvmetric::FieldValue(v));
    Send(out, proc_matches[i], tags, sharedMeta_, fields, now);
  }
}

}  // namespace collectors
