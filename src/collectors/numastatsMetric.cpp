#include "collectors/numastatsMetric.h"

#include <array>
#include <cerrno>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvCore/compilerWarnings.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {
constexpr std::string_view kNodePrefix = "/sys/devices/system/node/node";
}  // namespace

orv::Error NUMAStatsCollector::Init(const orvconfig::json&) {
  if (init) return {};
  name = "NUMAStatsCollector";
  parallel = true;
  meta = {{"source", name}, {"group", "NUMA"}};

  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  const std::string pattern = std::string(kNodePrefix) + "[0-9]*";
  ORV_GCC12_STRING_FALSE_POSITIVE_END
  std::vector<std::string> paths;
  if (hostfs::Glob(pattern, paths)) return orv::Error::Unavailable("unable to glob files with pattern '" + pattern + "'");
  topology.clear();
  for (const std::string& path : paths) {
    std::string node = path.substr(kNodePrefix.size());
    topology.push_back({path + "/numastat", {{"memoryDomain", std::move(node)}}});
  }
  if (topology.empty()) return orv::Error::Unavailable("unable to find any files with pattern '" + pattern + "'");
  orvlogger::ComponentDebug(name, "initialized", topology.size(), "NUMA domains");
  init = true;
  return {};
}

void NUMAStatsCollector::Read(orv::Duration, const MetricChan& out) {
  if (!init) return;
  for (const NUMAStatsCollectorTopolgy& t : topology) {
    orv::Time now = orv::Now();
    if (!hostfs::ReadFile(t.file, buf)) {
      std::string path = hostfs::Path(t.file);
      orvlogger::ComponentError(name, "Read(): Failed to open file '" + path +
                                          "': " + orv::OsError("open", path, errno).message());
      return;
    }
    orv::ForEachLine(buf, [&](std::string_view line) {
      std::array<std::string_view, 2> w;
      size_t n = 0;
      orv::ForEachField(line, [&](std::string_view f) {
        if (n < w.size()) w[n] = f;
        ++n;
      });
      if (n != 2) return;
      int64_t v = 0;
      if (orv::Error err = orv::ParseInt64(w[1], 10, v)) {
        orvlogger::ComponentError(name, "Read(): Failed to convert " + std::string(w[0]) + "='" +
                                            std::string(w[1]) + "' to int64: " + err.message());
        return;
      }
      metricName.assign("numastats_");
      metricName += w[0];
      fields.set("value", orvmetric::FieldValue(v));
      Send(out, metricName, t.tagSet, meta, fields, now);
    });
  }
}

}  // namespace collectors
