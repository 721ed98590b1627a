/*
 * Reads /proc/loadavg once per cycle and sends the three load averages and the two task counts as
 * separate node records. Init turns the exclude list into one flag per metric and builds the tags
 * and the metadata that the records share; until it has succeeded, Read does nothing. Read cuts
 * the text into words by position and pairs them with the metric names by index, so a bad word
 * costs its own metric and leaves the others.
 */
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
  // Two separators in a row give an empty word between them, and the last word runs to the end of
  // s. The result points into s, so it is usable only while that buffer stays unchanged.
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

orvcore::Error LoadavgCollector::Init(const std::string& rawConfig) {
  name = "LoadavgCollector";
  parallel = true;
  std::vector<std::string> exclude;
  orvconfig::Binder b;
  b.StringList("exclude_metrics", exclude);
  if (orvcore::Error err = b.BindText(rawConfig, "")) return err;
  meta = {{"source", name}, {"group", "LOAD"}};
  sharedMeta_ = SharedMeta(meta);
  tags_ = {{"type", "node"}};
  auto listed = [&](const char* m) { return std::find(exclude.begin(), exclude.end(), m) != exclude.end(); };
  for (size_t i = 0; i < load_matches_.size(); ++i) load_skips_[i] = listed(load_matches_[i]);
  for (size_t i = 0; i < proc_matches_.size(); ++i) proc_skips_[i] = listed(proc_matches_[i]);
  init = true;
  return {};
}

void LoadavgCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  if (!file_.Read(kLoadavgFile, buf_)) {
    orvcore::Error err = orvcore::OsError("open", hostfs::Path(kLoadavgFile), errno);
    orvlogger::ComponentError(name, "Read(): Failed to read file '" + hostfs::Path(kLoadavgFile) +
                                        "': " + err.message());
    return;
  }
  orvcore::Time now = orvcore::Now();
  std::string_view content = buf_;
  // A file cut short gives empty words, which fail to convert like any other
  // bad word instead of being read past the end.
  for (size_t i = 0; i < load_matches_.size(); ++i) {
    std::string_view w = word(content, i, ' ');
    double v = 0;
    if (orvcore::Error err = orvcore::ParseFloat64(w, v)) {
      orvlogger::ComponentError(name, "Read(): Failed to convert '" + std::string(w) +
                                          "' to float64: " + err.message());
      continue;
    }
    // Checked after the conversion, so a malformed word is logged even for an excluded metric.
    if (load_skips_[i]) continue;
    fields_.set("value", orvmetric::FieldValue(v));
    Send(out, load_matches_[i], tags_, sharedMeta_, fields_, now);
  }
  // Word 3 holds both counts: from "0.10 0.20 0.30 2/345 6789" it is "2/345", which the loop
  // splits at the slash into 2 for proc_run and 345 for proc_total.
  std::string_view tasks = word(content, 3, ' ');
  for (size_t i = 0; i < proc_matches_.size(); ++i) {
    std::string_view w = word(tasks, i, '/');
    int64_t v = 0;
    if (orvcore::Error err = orvcore::ParseInt64(w, 10, v)) {
      orvlogger::ComponentError(name, "Read(): Failed to convert '" + std::string(w) +
                                          "' to float64: " + err.message());
      continue;
    }
    if (proc_skips_[i]) continue;
    fields_.set("value", orvmetric::FieldValue(v));
    Send(out, proc_matches_[i], tags_, sharedMeta_, fields_, now);
  }
}

}  // namespace collectors
