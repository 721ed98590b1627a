#pragma once
// "memstat": memory and swap figures of the node (/proc/meminfo) and,
// optionally, of each NUMA memory domain (/sys/devices/system/node/nodeN/meminfo).

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/metricCollector.h"
#include "pkg/hostfs/hostfs.h"

namespace collectors {

// One figure of a memory information file.
struct MemstatStats {
  double value = 0;
  std::string_view unit;  // such as "kB"; empty if the line has none. Points into the read buffer.
  bool found = false;
};

struct MemstatCollectorNode {
  std::string file;  // node path
  orvmetric::TagMap tags;
  hostfs::KeptFile kept;
};

class MemstatCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;
  void Close() override;

  // The keys of the memory information files that feed a metric, in order.
  static constexpr size_t kKeys = 10;

 private:
  using Stats = std::array<MemstatStats, kKeys>;
  // Reads a memory information file into stats (indexed like the key table);
  // false when the file cannot be read or holds none of the known figures.
  bool getStats(hostfs::KeptFile& file, const std::string& nodePath, Stats& stats);
  void sendStats(const Stats& stats, const orvmetric::TagMap& t, const MetricChan& out);

  orvmetric::TagMap tags_;
  std::vector<size_t> matches_;  // indices into the key table: the metrics in use
  bool nodeStats_ = true;
  bool numaStats_ = false;
  std::map<int64_t, MemstatCollectorNode> nodefiles_;
  bool sendMemUsed_ = true;
  std::string buf_;  // file content, reused across readings
  hostfs::KeptFile meminfo_;  // kept open where that is safe
  orvmetric::FieldMap fields_;
  orvmetric::MetaMap unitMeta_;  // meta plus "unit", reused per record
};

}  // namespace collectors
