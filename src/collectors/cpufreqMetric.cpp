/*
 * Settles at Init which sysfs files to poll, one per core, and keeps each path with its finished
 * tags, so that Read only has to read, scale and send. Init is all or nothing: one inaccessible
 * file fails the whole collector. In Read a failure costs just that core's record, and the loop
 * goes on. The list is not rebuilt after a successful Init.
 */
#include "collectors/cpufreqMetric.h"

#include <unistd.h>

#include <cerrno>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvTopology/orvTopology.h"

namespace collectors {

orvcore::Error CPUFreqCollector::Init(const std::string& rawConfig) {
  // After a success the first file list stays in force, even if rawConfig differs.
  if (init) return {};
  name = "CPUFreqCollector";
  parallel = true;
  std::vector<std::string> exclude;  // accepted, changes nothing
  orvconfig::Binder b;
  b.StringList("exclude_metrics", exclude);
  if (orvcore::Error err = b.BindText(rawConfig, "")) return err;
  meta = {{"source", name}, {"group", "CPU"}, {"unit", "Hz"}};

  topology_.clear();
  // For a core whose sibling list is 0 and 64, thread 0 gets an entry and thread 64 is skipped.
  for (const orvtopology::HwthreadEntry& e : orvtopology::CpuData()) {
    // Only the first thread of a core reports; a thread whose sibling list
    // could not be read cannot be placed and is left out.
    if (e.CoreCPUsList.empty() || e.CoreCPUsList.front() != e.CpuID) continue;
    std::string file = "/sys/devices/system/cpu/cpu" + std::to_string(e.CpuID) + "/cpufreq/scaling_cur_freq";
    if (!hostfs::Readable(file)) {
      // Saved first, because clearing the list and building the message may change errno.
      int saved = errno;
      topology_.clear();
      return orvcore::Error::Unavailable("unable to access file '" + hostfs::Path(file) + "': " + orvcore::ErrnoText(saved));
    }
    topology_.push_back(
        {std::move(file),
         {{"type", "hwthread"}, {"type-id", std::to_string(e.CpuID)}, {"package_id", std::to_string(e.Socket)}}});
  }
  orvlogger::ComponentDebug(name, "initialized", topology_.size(), "non-hyper-threading CPUs");
  init = true;
  return {};
}

void CPUFreqCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  orvcore::Time now = orvcore::Now();
  for (const CPUFreqCollectorTopology& t : topology_) {
    if (!hostfs::ReadNode(t.scalingCurFreqFile, buf_)) {
      std::string path = hostfs::Path(t.scalingCurFreqFile);
      orvlogger::ComponentError(name, "Read(): Failed to read file '" + path +
                                          "': " + orvcore::OsError("open", path, errno).message());
      continue;
    }
    int64_t khz = 0;
    if (orvcore::Error err = orvcore::ParseInt64(orvcore::TrimSpace(buf_), 10, khz)) {
      orvlogger::ComponentError(name, "Read(): Failed to convert CPU frequency '" + std::string(orvcore::TrimSpace(buf_)) +
                                          "' to int64: " + err.message());
      continue;
    }
    // The kernel gives kHz: 2400000 is sent as 2400000000 Hz, which needs the 64-bit integer.
    fields_.set("value", orvmetric::FieldValue(khz * 1000));
    Send(out, "cpufreq", t.tagSet, meta, fields_, now);
  }
}

}  // namespace collectors
