/*
 * Turns the kernel's memory information files into one metric per chosen key, plus a used-memory
 * figure computed from them. Init binds the configuration, picks the table rows to send and
 * test-reads the files it will need. Read then pairs getStats with sendStats for each file: the
 * first fills an array indexed like the key table, the second walks the chosen indices. Units in
 * that array are views into buf_, so a file's figures must be sent before the next file is read.
 */
#include "collectors/memstatMetric.h"

#include <algorithm>
#include <cerrno>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvCore/compilerWarnings.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr std::string_view kMeminfo = "/proc/meminfo";
constexpr std::string_view kNodeDir = "/sys/devices/system/node";

struct Key {
  std::string_view key;
  const char* metric;
};
constexpr Key kTable[MemstatCollector::kKeys] = {
    {"MemTotal", "mem_total"},      {"SwapTotal", "swap_total"}, {"SReclaimable", "mem_sreclaimable"},
    {"Slab", "mem_slab"},           {"MemFree", "mem_free"},     {"Buffers", "mem_buffers"},
    {"Cached", "mem_cached"},       {"MemAvailable", "mem_available"}, {"SwapFree", "swap_free"},
    {"MemShared", "mem_shared"},
};
// Positions in kTable, to be changed together with its rows. The used-memory figure reads these
// entries even when their own metrics are excluded.
constexpr size_t kMemTotal = 0, kMemFree = 4, kBuffers = 5, kCached = 6;

int keyIndex(std::string_view key) {
  for (size_t i = 0; i < MemstatCollector::kKeys; ++i)
    if (kTable[i].key == key) return static_cast<int>(i);
  return -1;
}

std::string_view trimColons(std::string_view s) {
  while (!s.empty() && s.front() == ':') s.remove_prefix(1);
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  return s;
}

}  // namespace

bool MemstatCollector::getStats(hostfs::KeptFile& file, const std::string& nodePath, Stats& stats) {
  // Cleared first, so a failed read or an absent key leaves value 0, no unit and found false
  // instead of the previous file's figures.
  stats = Stats{};
  if (!file.Read(nodePath, buf_)) {
    orvlogger::Error(orvcore::OsError("open", hostfs::Path(nodePath), errno).message());
    return false;
  }
  bool any = false;
  orvcore::ForEachLine(buf_, [&](std::string_view line) {
    std::array<std::string_view, 6> w;
    size_t n = 0;
    orvcore::ForEachField(line, [&](std::string_view f) {
      // Fields past the sixth are counted but not stored, so a long line stays within w and is
      // still rejected by the checks on n.
      if (n < w.size()) w[n] = f;
      ++n;
    });
    std::string_view key, num, unit;
    // "MemTotal: 1000 kB" has three fields; the per-node form "Node 0 MemTotal: 1000 kB" has five,
    // with the key third. The same lines without a unit have two or four and are passed over.
    if (n == 3) {
      key = trimColons(w[0]), num = w[1], unit = w[2];
    } else if (n == 5) {
      key = trimColons(w[2]), num = w[3], unit = w[4];
    } else {
      return;
    }
    int i = keyIndex(key);
    // Figures no metric uses are converted only as long as it is open
    // whether the file holds any figure at all, or for the debug entry.
    const bool debug = n == 5 && orvlogger::DebugEnabled();
    if (i < 0 && any && !debug) return;
    double v = 0;
    if (orvcore::ParseFloat64(num, v)) return;
    if (debug) orvlogger::ComponentDebug("getStats", key, v, unit);
    // Set for unknown keys too: the result tells whether a line of the expected layout held a
    // number, not whether a table key was found.
    any = true;
    if (i >= 0) stats[i] = MemstatStats{v, unit, true};
  });
  return any;
}

orvcore::Error MemstatCollector::Init(const std::string& rawConfig) {
  name = "MemstatCollector";
  parallel = true;
  nodeStats_ = true;
  numaStats_ = false;
  std::vector<std::string> exclude;
  orvconfig::Binder b;
  b.StringList("exclude_metrics", exclude).Bool("node_stats", nodeStats_).Bool("numa_stats", numaStats_);
  if (orvcore::Error err = b.BindText(rawConfig, "")) return err;
  meta = {{"source", name}, {"group", "Memory"}};
  tags_ = {{"type", "node"}};
  auto listed = [&](std::string_view m) { return std::find(exclude.begin(), exclude.end(), m) != exclude.end(); };
  matches_.clear();
  for (size_t i = 0; i < kKeys; ++i)
    if (!listed(kTable[i].key)) matches_.push_back(i);
  // The computed figure has no table row, so it is excluded by its metric name, the others by
  // their key, such as "MemFree".
  sendMemUsed_ = !listed("mem_used");
  if (matches_.empty()) return orvcore::Error("no metrics to collect");

  Stats stats;
  if (nodeStats_ && !getStats(meminfo_, std::string(kMeminfo), stats))
    return orvcore::Error::Unavailable("cannot read data from file " + hostfs::Path(kMeminfo));

  nodefiles_.clear();
  if (numaStats_) {
    ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
    const std::string prefix = std::string(kNodeDir) + "/node";
    ORV_GCC12_STRING_FALSE_POSITIVE_END
    std::vector<std::string> paths;
    // A failing listing leaves the domain set empty.
    if (hostfs::Glob(prefix + "[0-9]*/meminfo", paths)) paths.clear();
    for (const std::string& path : paths) {
      hostfs::KeptFile probe;
      if (!getStats(probe, path, stats)) return orvcore::Error::Unavailable("cannot read data from file " + hostfs::Path(path));
      // Only nodeN/meminfo with a decimal N names a domain; other matches are skipped.
      std::string_view rest = std::string_view(path).substr(prefix.size());
      // For ".../node12/meminfo" rest is "12/meminfo": two digits and then the exact tail, which
      // gives id 12.
      size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      int64_t id = 0;
      if (digits == 0 || rest.substr(digits) != "/meminfo" || orvcore::ParseInt64(rest.substr(0, digits), 10, id))
        continue;
      nodefiles_[id] = MemstatCollectorNode{path, {{"type", "memoryDomain"}, {"type-id", std::to_string(id)}}};
    }
  }
  unitMeta_ = meta;
  init = true;
  return {};
}

void MemstatCollector::sendStats(const Stats& stats, const orvmetric::TagMap& t, const MetricChan& out) {
  auto send = [&](const char* metric, double v, std::string_view unit) {
    fields_.set("value", orvmetric::FieldValue(v));
    // A found entry has a unit, so an empty one marks a figure the file lacked; it goes out as 0
    // with the plain meta.
    if (unit.empty()) {
      Send(out, metric, t, meta, fields_, orvcore::Now());
      return;
    }
    std::string* u = unitMeta_.find("unit");
    if (!u || *u != unit) unitMeta_.set("unit", std::string(unit));
    Send(out, metric, t, unitMeta_, fields_, orvcore::Now());
  };
  for (size_t i : matches_) send(kTable[i].metric, stats[i].value, stats[i].unit);
  if (!sendMemUsed_) return;
  // The subtraction stops at the first missing figure.
  double used = 0;
  std::string_view unit;
  const size_t order[] = {kMemTotal, kMemFree, kBuffers, kCached};
  // Total 1000, free 300, buffers 50 and cached 200 give 450. Without buffers the result is 700,
  // even if cached is present; without total or free it stays 0 and has no unit.
  if (stats[kMemTotal].found && stats[kMemFree].found) {
    for (size_t k = 0; k < 4; ++k) {
      const MemstatStats& s = stats[order[k]];
      if (!s.found) break;
      used = k == 0 ? s.value : used - s.value;
      if (unit.empty()) unit = s.unit;
    }
  }
  send("mem_used", used, unit);
}

void MemstatCollector::Close() {
  meminfo_.Close();
  nodefiles_.clear();
  metricCollector::Close();
}

void MemstatCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  Stats stats;
  if (nodeStats_) {
    getStats(meminfo_, std::string(kMeminfo), stats);
    sendStats(stats, tags_, out);
  }
  if (numaStats_) {
    for (auto& [id, node] : nodefiles_) {
      getStats(node.kept, node.file, stats);
      sendStats(stats, node.tags, out);
    }
  }
}

}  // namespace collectors
