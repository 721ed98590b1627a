#pragma once
// The common part of "beegfs_meta" and "beegfs_storage": client operation
// counters of every mounted BeeGFS on-demand file system, read from the
// summary line of "beegfs-ctl --clientstats --allstats", once per mount
// point. The twins differ only in the node type they ask for, their names
// and their list of operations.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "collectors/commandRunner.h"
#include "collectors/metricCollector.h"

namespace collectors {

struct BeegfsCollectorConfig {
  std::string beegfs_path = "beegfs-ctl";
  std::vector<std::string> exclude_metrics;
  std::vector<std::string> exclude_filesystem;
  orvcore::Duration command_timeout = support::kDefaultCommandTimeout;
};

class beegfsCollector : public metricCollector {
 public:
  // What tells the twins apart.
  struct Kind {
    const char* name;          // Name()
    const char* group;         // meta "group"
    const char* nodeType;      // "--nodetype=..."
    const char* prefix;        // metric name prefix
    const char* messagePrefix;  // "<Name>." in messages
    const std::vector<std::string>* operations;
    // Other spellings beegfs-ctl uses for a listed operation: (printed, listed).
    const std::vector<std::pair<std::string, std::string>>* aliases = nullptr;
  };

  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

  // The part of Read after beegfs-ctl has answered for one mount point:
  // takes the counts of its summary line and sends every entry. Read and
  // the benchmark use it.
  void ReadOutput(const std::string& mountPoint, std::string_view output, const MetricChan& out);

  // For tests: the user lookup.
  void SetUserLookup(support::UserLookup u) { user_ = u; }

 protected:
  explicit beegfsCollector(const Kind& kind) : kind_(kind) {}

 private:
  std::vector<std::string> mountPoints();
  void takeSummary(std::string_view line);
  // The listed operation name for a name beegfs-ctl prints.
  std::string_view listedName(std::string_view printed) const;

  const Kind& kind_;
  orvmetric::TagMap tags_;
  // Metric name to the latest value as text; values stay until a later
  // reading replaces them.
  std::map<std::string, std::string, std::less<>> matches_;
  BeegfsCollectorConfig config_;
  std::set<std::string, std::less<>> skipFS_;

  support::CommandRunner runner_;
  support::UserLookup user_ = support::CurrentUser;
  std::string key_;
  std::vector<std::string_view> words_;
};

}  // namespace collectors
