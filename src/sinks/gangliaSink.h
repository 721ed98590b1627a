#pragma once
// The gmetric sink: every record becomes one run of Ganglia's gmetric
// command, which sends it to the gmond daemons that its configuration file
// names.
//
// Only the sink manager's worker calls Write; the sink holds no lock and no
// thread. A run holds that worker until gmetric has ended (or its time limit
// has passed and it was killed); the child is always reaped.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sinks/gangliaCommon.h"
#include "sinks/metricSink.h"

namespace sinks {

class GangliaSink final : public sink {
 public:
  struct Config {
    defaultSinkConfig common;
    std::string gmetric_path;
    std::string gmetric_config;
    bool add_ganglia_group = false;
    bool add_tags_as_desc = false;
    std::string cluster_name;
    bool add_type_to_name = false;
    bool add_units = false;
  };

  static std::pair<std::unique_ptr<Sink>, orvcore::Error> New(const std::string& name, const std::string& raw);

  orvcore::Error Write(const orvmetric::ConstOrvMetricPtr& m) override;
  orvcore::Error Flush() override { return {}; }
  void Close() override {}
  std::string Name() const override { return name; }

  // The gmetric arguments for a record's Ganglia form.
  std::vector<std::string> Arguments(const GangliaMetricConfig& g) const;

 private:
  GangliaSink() = default;

  std::string gmetric_path_;
  std::string gmetric_config_;
  Config config_;
};

}  // namespace sinks
