#include "collectors/diskstatMetric.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "collectors/collectorToolkit.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr std::string_view kMounts = "/proc/self/mounts";

// The kernel writes blank, tab, newline and backslash in mount points as
// octal escapes; the path to ask about is the decoded one.
std::string unescapeMountPoint(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view code = s.substr(i + 1, 3);
      char c = 0;
      if (code == "040") c = ' ';
      else if (code == "011") c = '\t';
      else if (code == "012") c = '\n';
      else if (code == "134") c = '\\';
      if (c) {
        r += c;
        i += 3;
        continue;
      }
    }
    r += s[i];
  }
  return r;
}

}  // namespace

bool DiskStatFs(const std::string& mountPoint, DiskFsStats& out) {
  struct statvfs st;
  if (::statvfs(hostfs::Path(mountPoint).c_str(), &st) != 0) return false;
  out.blocks = st.f_blocks;
  out.freeBlocks = st.f_bfree;
  // Block counts are in fragment units; f_bsize is only the preferred I/O size.
  out.blockSize = st.f_frsize ? st.f_frsize : st.f_bsize;
  return true;
}

orvcore::Error DiskstatCollector::Init(const std::string& rawConfig) {
  name = "DiskstatCollector";
  parallel = true;
  meta = {{"group", "Disk"}, {"source", name}};
  config_ = IOstatCollectorConfig{};

  orvconfig::Binder b;
  b.StringList("exclude_metrics", config_.exclude_metrics);
  orvcore::Error err = b.BindText(rawConfig, support::kConfigWhat);
  if (err) return err;
  auto excluded = [&](std::string_view m) {
    return std::find(config_.exclude_metrics.begin(), config_.exclude_metrics.end(), m) != config_.exclude_metrics.end();
  };
  sendTotal_ = !excluded("disk_total");
  sendFree_ = !excluded("disk_free");
  sendMaxUsed_ = !excluded("part_max_used");

  mountsFile_.Close();
  haveMounts_ = false;
  if (!readMounts()) {
    const int e = errno;  // before anything else can change it
    std::string msg = orvcore::OsError("open", hostfs::Path(kMounts), e).message();
    orvlogger::ComponentError(name, msg);
    return orvcore::Error(msg);
  }
  init = true;
  return {};
}

void DiskstatCollector::Close() {
  mountsFile_.Close();
  haveMounts_ = false;
  metricCollector::Close();
}

bool DiskstatCollector::readMounts() {
  // The kernel's mount table is costly to print (every mount of the
  // namespace, with its path made up anew), and it seldom changes: the kept
  // descriptor reports a change of the namespace's mounts as POLLPRI, and
  // until one comes the list of the last reading holds. A file that is not
  // the kernel's (a fixture) is read every time.
  if (haveMounts_ && support::MountTableUnchanged(mountsFile_.Descriptor())) return true;
  haveMounts_ = false;
  if (!mountsFile_.Read(kMounts, buf_)) return false;
  mounts_.clear();
  orvcore::ForEachLine(buf_, [&](std::string_view line) {
    if (line.empty() || line.substr(0, 4) != "/dev") return;
    support::SplitFields(line, fields_);
    if (fields_.size() < 2) return;
    std::string_view device = fields_[0], mountPoint = fields_[1];
    if (device.find("loop") != std::string_view::npos || mountPoint.find("boot") != std::string_view::npos) return;
    mounts_.push_back(Mount{std::string(device), unescapeMountPoint(mountPoint)});
  });
  haveMounts_ = true;
  return true;
}

void DiskstatCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  if (!readMounts()) {
    const int e = errno;  // before anything else can change it
    orvlogger::ComponentError(name, orvcore::OsError("open", hostfs::Path(kMounts), e).message());
    return;
  }

  orvmetric::MetaMap gb = meta;
  gb.set("unit", "GBytes");
  orvmetric::TagMap tags{{"type", "node"}, {"device", ""}};
  uint64_t maxUse = 0;
  for (const Mount& mount : mounts_) {
    DiskFsStats st;
    if (!statfs_(mount.mountPoint, st)) continue;
    if (st.blocks == 0 || st.blockSize == 0) continue;
    const uint64_t total = st.blocks * st.blockSize / 1000000000ULL;
    const uint64_t free = st.freeBlocks * st.blockSize / 1000000000ULL;
    tags.set("device", mount.device);
    if (sendTotal_) Send(out, "disk_total", tags, gb, {{"value", orvmetric::Value(total)}}, orvcore::Now());
    if (sendFree_) Send(out, "disk_free", tags, gb, {{"value", orvmetric::Value(free)}}, orvcore::Now());
    // Computed from the whole gigabytes, so file systems below 1 GB do not
    // count. Free above total (a file system changing under us) counts as
    // empty rather than wrapping around.
    if (total > 0) {
      uint64_t use = free >= total ? 0 : (total - free) * 100 / total;
      maxUse = std::max(maxUse, use);
    }
  }

  if (sendMaxUsed_) {
    orvmetric::MetaMap pct = meta;
    pct.set("unit", "percent");
    Send(out, "part_max_used", {{"type", "node"}}, pct, {{"value", orvmetric::Value(static_cast<int64_t>(maxUse))}},
         orvcore::Now());
  }
}

}  // namespace collectors
