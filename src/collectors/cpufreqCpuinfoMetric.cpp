/*
 * Reports core clocks by position in the text: Init turns the processor blocks of /proc/cpuinfo
 * into topology entries, and Read goes through the file again, pairing the k-th "cpu MHz" line
 * with the k-th entry. Read does not look at processor numbers, so the pairing relies on the
 * blocks keeping the order they had at Init. Read does nothing until Init has succeeded, and a
 * further Init after that returns at once.
 */
#include "collectors/cpufreqCpuinfoMetric.h"

#include <cerrno>
#include <set>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr std::string_view kCpuinfo = "/proc/cpuinfo";

// A line of exactly one ":" gives key and value, both with white space stripped.
bool keyValue(std::string_view line, std::string_view& key, std::string_view& rawValue) {
  size_t c = line.find(':');
  if (c == std::string_view::npos || line.find(':', c + 1) != std::string_view::npos) return false;
  key = orvcore::TrimSpace(line.substr(0, c));
  // The value keeps its surrounding blanks; both callers trim it before use.
  rawValue = line.substr(c + 1);
  return true;
}

}  // namespace

orvcore::Error CPUFreqCpuInfoCollector::Init(const std::string&) {
  if (init) return {};
  name = "CPUFreqCpuInfoCollector";
  parallel = true;
  meta = {{"source", name}, {"group", "CPU"}, {"unit", "MHz"}};

  if (!hostfs::ReadNode(kCpuinfo, buf_)) {
    std::string path = hostfs::Path(kCpuinfo);
    return orvcore::Error::Unavailable("failed to open file '" + path + "': " + orvcore::OsError("open", path, errno).message());
  }
  topology_.clear();
  std::set<std::string> seenCores;
  std::string processor, physicalID, coreID;
  bool mhz = false;
  orvcore::ForEachLine(buf_, [&](std::string_view line) {
    std::string_view key, raw;
    if (!keyValue(line, key, raw)) return;
    std::string_view value = orvcore::TrimSpace(raw);
    if (key == "processor") processor = value;
    else if (key == "physical id") physicalID = value;
    else if (key == "core id") coreID = value;
    else if (key == "cpu MHz") mhz = true;
    // A block is complete once all four items have been seen, whatever their order. Where the file
    // lacks one of these keys, no entry is ever made and Init fails below.
    if (processor.empty() || physicalID.empty() || coreID.empty() || !mhz) return;
    // Core numbers repeat between packages, so the key needs both: core 0 gives "0:0" in package 0
    // and "1:0" in package 1.
    std::string core = physicalID + ":" + coreID;
    bool isHT = !seenCores.insert(core).second;
    // Second threads get an entry too, although they are not reported, because Read counts their
    // lines as well.
    topology_.push_back({isHT, {{"type", "hwthread"}, {"type-id", processor}, {"package_id", physicalID}}});
    // Without this reset the next block would complete early with values of this one.
    processor.clear();
    physicalID.clear();
    coreID.clear();
    mhz = false;
  });
  if (topology_.empty()) return orvcore::Error::Unavailable("No CPU frequency info found in " + hostfs::Path(kCpuinfo));
  init = true;
  return {};
}

void CPUFreqCpuInfoCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  if (!hostfs::ReadNode(kCpuinfo, buf_)) {
    std::string path = hostfs::Path(kCpuinfo);
    orvlogger::ComponentError(name, "Read(): Failed to open file '" + path +
                                        "': " + orvcore::OsError("open", path, errno).message());
    return;
  }
  orvcore::Time now = orvcore::Now();
  size_t k = 0;
  bool stop = false;
  orvcore::ForEachLine(buf_, [&](std::string_view line) {
    std::string_view key, raw;
    if (stop || !keyValue(line, key, raw) || key != "cpu MHz") return;
    // More "cpu MHz" lines than at Init (a processor brought online since) are
    // not reported: their tags are unknown.
    if (k < topology_.size() && !topology_[k].isHT) {
      double v = 0;
      if (orvcore::Error err = orvcore::ParseFloat64(orvcore::TrimSpace(raw), v)) {
        orvlogger::ComponentError(name, "Read(): Failed to convert cpu MHz '" + std::string(raw) +
                                            "' to float64: " + err.message());
        // One unreadable number ends the reading; values sent before it stand.
        stop = true;
        return;
      }
      fields_.set("value", orvmetric::FieldValue(v));
      Send(out, "cpufreq", topology_[k].tagSet, meta, fields_, now);
    }
    // Skipped threads advance the index too. With isHT false, true, false, true, the lines at k =
    // 0 and k = 2 are sent.
    ++k;
  });
}

}  // namespace collectors
