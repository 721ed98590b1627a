/*
 * Reports how far the I/O counters of each block device moved between readings of /proc/diskstats.
 * Init picks the metrics that are not excluded and fixes the set of devices; Read then parses the
 * same file again and sends one difference per device and metric. The two are tied together by
 * position: lastValues of a device runs parallel to matches_, so neither may change without the
 * other.
 */
#include "collectors/iostatMetric.h"

#include <algorithm>
#include <cerrno>

#include "collectors/collectorToolkit.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr std::string_view kDiskstats = "/proc/diskstats";

// The column counts from zero in the split line, where 0 and 1 are the device numbers and 2 is the
// name: in "8 0 sda 120 7" io_reads is 120 and io_reads_merged is 7.
struct ColumnDef {
  const char* name;
  size_t column;
};
constexpr std::array<ColumnDef, 17> kColumns{{
    {"io_reads", 3},
    {"io_reads_merged", 4},
    {"io_read_sectors", 5},
    {"io_read_ms", 6},
    {"io_writes", 7},
    {"io_writes_merged", 8},
    {"io_writes_sectors", 9},
    {"io_writes_ms", 10},
    {"io_ioops", 11},
    {"io_ioops_ms", 12},
    {"io_ioops_weighted_ms", 13},
    {"io_discards", 14},
    {"io_discards_merged", 15},
    {"io_discards_sectors", 16},
    {"io_discards_ms", 17},
    {"io_flushes", 18},
    {"io_flushes_ms", 19},
}};

}  // namespace

orvcore::Error IOstatCollector::Init(const std::string& rawConfig) {
  name = "IOstatCollector";
  parallel = true;
  meta = {{"group", "Disk"}, {"source", name}};
  // Must follow the assignment of meta, from which it is made; Read passes it along with its
  // records.
  sharedMeta_ = SharedMeta(meta);
  config_ = IOstatCollectorConfig{};
  matches_.clear();
  devices_.clear();

  orvconfig::Binder b;
  b.StringList("exclude_metrics", config_.exclude_metrics);
  orvcore::Error err = b.BindText(rawConfig, support::kConfigWhat);
  if (err) return err;

  for (const ColumnDef& c : kColumns) {
    if (std::find(config_.exclude_metrics.begin(), config_.exclude_metrics.end(), c.name) !=
        config_.exclude_metrics.end())
      continue;
    matches_.push_back(Match{c.name, c.column});
  }
  if (matches_.empty()) return orvcore::Error("no metrics to collect");

  if (!file_.Read(kDiskstats, buf_)) {
    const int e = errno;  // before anything else can change it
    std::string msg = orvcore::OsError("open", hostfs::Path(kDiskstats), e).message();
    orvlogger::ComponentError(name, msg);
    return orvcore::Error(msg);
  }
  orvcore::ForEachLine(buf_, [&](std::string_view line) {
    support::SplitFields(line, fields_);
    // Shorter lines carry no device name.
    if (fields_.size() < 3) return;
    std::string_view dev = fields_[2];
    // Matches "loop" anywhere in the name. Read applies the same test before its lookup.
    if (dev.find("loop") != std::string_view::npos) return;
    IOstatCollectorEntry e;
    // One slot per entry of matches_, because Read uses the same index for both.
    e.lastValues.assign(matches_.size(), 0);
    e.tags = {{"type", "node"}, {"device", std::string(dev)}};
    devices_.insert_or_assign(std::string(dev), std::move(e));
  });
  init = true;
  return {};
}

void IOstatCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  if (!file_.Read(kDiskstats, buf_)) {
    const int e = errno;  // before anything else can change it
    orvlogger::ComponentError(name, orvcore::OsError("open", hostfs::Path(kDiskstats), e).message());
    return;
  }
  orvcore::ForEachLine(buf_, [&](std::string_view line) {
    if (line.empty()) return;
    support::SplitFields(line, fields_);
    if (fields_.size() < 3) return;
    std::string_view dev = fields_[2];
    if (dev.find("loop") != std::string_view::npos) return;
    auto it = devices_.find(dev);
    // A device that appeared after Init has no entry and is not reported.
    if (it == devices_.end()) return;
    IOstatCollectorEntry& e = it->second;
    for (size_t i = 0; i < matches_.size(); ++i) {
      const Match& m = matches_[i];
      // Kernels without discard or flush counters print shorter lines; those metrics are simply
      // not sent.
      if (m.column >= fields_.size()) continue;
      int64_t v = 0;
      // ParseInt64 returns an error, so the negation means the field did convert.
      if (!orvcore::ParseInt64(fields_[m.column], 0, v)) {
        // Wrapping difference: a counter that went down gives a negative value.
        int64_t diff = static_cast<int64_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(e.lastValues[i]));
        // A counter that went from 120 to 150 sends 30.
        fieldMap_.set("value", orvmetric::Value(diff));
        Send(out, m.name, e.tags, sharedMeta_, fieldMap_, orvcore::Now());
      } else {
        v = 0;
      }
      e.lastValues[i] = v;
    }
  });
}

}  // namespace collectors
