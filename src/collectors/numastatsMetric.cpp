/*
 * Reports the kernel's per-node NUMA counters, one metric per line of each node's numastat file.
 * Init finds the node directories once and stores a file path and tag set for each in topology_;
 * Read walks that list, so a node that appears later is not picked up until Init builds the list
 * again. Values are sent as the running counts read, without differences between readings.
 */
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

orvcore::Error NUMAStatsCollector::Init(const std::string&) {
  // A repeated call keeps the existing list; the configuration text is not used at all.
  if (init) return {};
  name = "NUMAStatsCollector";
  parallel = true;
  meta = {{"source", name}, {"group", "NUMA"}};

  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  const std::string pattern = std::string(kNodePrefix) + "[0-9]*";
  ORV_GCC12_STRING_FALSE_POSITIVE_END
  std::vector<std::string> paths;
  if (hostfs::Glob(pattern, paths)) return orvcore::Error::Unavailable("unable to glob files with pattern '" + pattern + "'");
  topology_.clear();
  for (const std::string& path : paths) {
    // What follows the prefix is the domain number: ".../node/node3" gives "3".
    std::string node = path.substr(kNodePrefix.size());
    topology_.push_back({path + "/numastat", {{"memoryDomain", std::move(node)}}});
  }
  if (topology_.empty()) return orvcore::Error::Unavailable("unable to find any files with pattern '" + pattern + "'");
  orvlogger::ComponentDebug(name, "initialized", topology_.size(), "NUMA domains");
  init = true;
  return {};
}

void NUMAStatsCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  for (const NUMAStatsCollectorTopolgy& t : topology_) {
    // Taken once per file, so all records of a domain carry the same time stamp.
    orvcore::Time now = orvcore::Now();
    if (!hostfs::ReadNode(t.file, buf_)) {
      std::string path = hostfs::Path(t.file);
      orvlogger::ComponentError(name, "Read(): Failed to open file '" + path +
                                          "': " + orvcore::OsError("open", path, errno).message());
      // Ends the whole reading: later domains are skipped, while records of earlier ones are
      // already in out.
      return;
    }
    orvcore::ForEachLine(buf_, [&](std::string_view line) {
      std::array<std::string_view, 2> w;
      size_t n = 0;
      orvcore::ForEachField(line, [&](std::string_view f) {
        if (n < w.size()) w[n] = f;
        ++n;
      });
      if (n != 2) return;
      int64_t v = 0;
      if (orvcore::Error err = orvcore::ParseInt64(w[1], 10, v)) {
        orvlogger::ComponentError(name, "Read(): Failed to convert " + std::string(w[0]) + "='" +
                                            std::string(w[1]) + "' to int64: " + err.message());
        // Leaves only the lambda, so the next line is still handled.
        return;
      }
      // A line "numa_hit 500" becomes the metric "numastats_numa_hit" with value 500.
      metricName_.assign("numastats_");
      metricName_ += w[0];
      fields_.set("value", orvmetric::FieldValue(v));
      Send(out, metricName_, t.tagSet, meta, fields_, now);
    });
  }
}

}  // namespace collectors
