#include "collectors/nfsiostatMetric.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "collectors/collectorToolkit.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr std::string_view kMountstats = "/proc/self/mountstats";

// Compiled once at program start; RE2 objects are safe for concurrent use.
const RE2 mountLineRe(
    R"(device (?P<server>[^ ]+) mounted on (?P<mntpoint>[^ ]+) with fstype nfs(?P<version>\d*) statvers=[\d\.]+)");
const RE2 bytesLineRe(
    R"(\s+bytes:\s+(?P<nread>[^ ]+) (?P<nwrite>[^ ]+) (?P<dread>[^ ]+) (?P<dwrite>[^ ]+) (?P<nfsread>[^ ]+) (?P<nfswrite>[^ ]+) (?P<pageread>[^ ]+) (?P<pagewrite>[^ ]+))");

// The byte line's groups in the order of the expression.
constexpr std::array<std::string_view, 8> kCounters{"nread",   "nwrite",   "dread",    "dwrite",
                                                    "nfsread", "nfswrite", "pageread", "pagewrite"};

bool listed(const std::vector<std::string>& l, std::string_view v) { return std::find(l.begin(), l.end(), v) != l.end(); }

}  // namespace

NfsIOStatCollector::Reading NfsIOStatCollector::readNfsiostats() {
  Reading r;
  if (!mountstats_.Read(kMountstats, buf_)) return r;
  const bool byServer = key_ == "server";
  bool haveMount = false;
  std::string mountKey;
  orvcore::ForEachLine(buf_, [&](std::string_view line) {
    re2::StringPiece server, mntpoint, version;
    // The expressions are tried only on lines that hold their fixed words:
    // every mount of the node has a line here, a few of them are NFS.
    if (line.find(" with fstype nfs") != std::string_view::npos &&
        RE2::PartialMatch(line, mountLineRe, &server, &mntpoint, &version)) {
      std::string_view k = byServer ? std::string_view(server.data(), server.size())
                                    : std::string_view(mntpoint.data(), mntpoint.size());
      // A line of an excluded mount leaves the current mount as it was.
      if (!listed(config_.exclude_filesystem, k)) {
        mountKey.assign(k);
        haveMount = true;
      }
    }
    if (!haveMount) return;
    std::array<re2::StringPiece, 8> g;
    if (line.find("bytes:") == std::string_view::npos) return;
    if (!RE2::PartialMatch(line, bytesLineRe, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6], &g[7])) return;
    CounterMap& counters = r[mountKey];
    counters.clear();
    for (size_t i = 0; i < kCounters.size(); ++i) {
      if (listed(config_.exclude_metrics, kCounters[i])) continue;
      int64_t v = 0;
      if (!orvcore::ParseInt64(std::string_view(g[i].data(), g[i].size()), 10, v))
        counters.set(kCounters[i], v);
    }
    haveMount = false;
  });
  return r;
}

orvcore::Error NfsIOStatCollector::Init(const std::string& rawConfig) {
  name = "NfsIOStatCollector";
  parallel = true;
  meta = {{"group", "NFS"}, {"unit", "bytes"}, {"source", name}};
  tags_ = {{"type", "node"}};
  config_ = NfsIOStatCollectorConfig{};
  data_.clear();

  orvconfig::Binder b;
  b.StringList("exclude_metrics", config_.exclude_metrics).StringList("exclude_filesystem", config_.exclude_filesystem);
  b.Bool("use_server_as_stype", config_.use_server_as_stype);
  orvcore::Error err = b.BindText(rawConfig, support::kConfigWhat);
  if (err) {
    orvlogger::ComponentError(name, "Error reading config:", err.message());
    return err;
  }
  key_ = config_.use_server_as_stype ? "server" : "mntpoint";
  // A node without NFS mounts (or without the file) simply starts empty.
  mountstats_.Close();
  data_ = readNfsiostats();
  noNfs_ = data_.empty();
  init = true;
  return {};
}

void NfsIOStatCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  const orvcore::Time now = orvcore::Now();
  // With no mount to report last time and no mount made or gone since,
  // the kernel's statistics (costly to print on a node with many mounts)
  // would hold none this time either.
  Reading fresh;
  if (!noNfs_ || !support::MountTableUnchanged(mountstats_.Descriptor())) fresh = readNfsiostats();
  noNfs_ = fresh.empty();

  orvmetric::TagMap t = tags_;
  t.set("stype", "filesystem");
  orvmetric::MetaMap bytesMeta = meta;
  orvmetric::MetaMap pagesMeta = meta;
  pagesMeta.set("unit", "4K_Pages");
  std::string metricName;
  for (auto& [mount, counters] : fresh) {
    auto prev = data_.find(mount);
    if (prev == data_.end()) {
      // New (or back again): its first values are only a base.
      data_.emplace(mount, counters);
      continue;
    }
    t.set("stype-id", mount);
    for (const auto& [counter, value] : counters) {
      int64_t* last = prev->second.find(counter);
      int64_t diff =
          static_cast<int64_t>(static_cast<uint64_t>(value) - static_cast<uint64_t>(last ? *last : 0));
      metricName = "nfsio_";
      metricName += counter;
      const bool pages = counter.starts_with("page");
      Send(out, metricName, t, pages ? pagesMeta : bytesMeta, {{"value", orvmetric::Value(diff)}}, now);
      prev->second.set(counter, value);
    }
  }
  // Mounts gone from this reading are forgotten, so one that comes back
  // starts anew.
  for (auto it = data_.begin(); it != data_.end();) {
    if (fresh.find(it->first) == fresh.end()) it = data_.erase(it);
    else ++it;
  }
}

}  // namespace collectors
