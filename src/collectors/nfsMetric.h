#pragma once
// "nfs3stat" and "nfs4stat": growth per reading of each NFS client
// operation counter of protocol version 3 or 4, as the nfsstat program
// lists them ("nfsstat -l --all").

#include <map>
#include <string>
#include <vector>

#include "collectors/commandRunner.h"
#include "collectors/metricCollector.h"

namespace collectors {

struct NfsCollectorData {
  int64_t current = 0;
  int64_t last = 0;
  uint64_t run = 0;  // the program run that last set current
};

struct nfsCollectorConfig {
  std::string nfsstat = "nfsstat";
  std::vector<std::string> exclude_metrics;  // operation keys, not metric names
  orvcore::Duration command_timeout = support::kDefaultCommandTimeout;
};

// The part common to both versions; the two types differ only in name and
// version.
class nfsCollector : public metricCollector {
 public:
  void Read(orvcore::Duration duration, const MetricChan& out) override;

 protected:
  orvcore::Error MainInit(const std::string& rawConfig);

  orvmetric::TagMap tags_;
  std::string version_;  // "v3" or "v4"
  std::string prefix_;   // "nfs3" or "nfs4"
  nfsCollectorConfig config_;
  std::map<std::string, NfsCollectorData, std::less<>> data_;  // keys fixed at Init

 private:
  // Runs the program once and hands each operation line of this version to
  // fn(key, counter); false when the run failed.
  template <class Fn>
  bool runProgram(Fn&& fn);

  std::string program_;  // the program as found at Init
  support::CommandRunner runner_;
  uint64_t runs_ = 0;
  std::vector<std::string_view> fields_;
};

class Nfs3Collector : public nfsCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
};

class Nfs4Collector : public nfsCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
};

}  // namespace collectors
