#pragma once
// What both Ganglia sinks share: the built-in table of Ganglia's standard
// metrics and the rules that turn a record into a Ganglia metric (name,
// value type, value text, unit, slope, tmax, group).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvMetric/orvMetric.h"

namespace sinks {

struct GangliaMetric {
  std::string_view Name;
  std::string_view Type;
  std::string_view Slope;
  int Tmax;
  std::string_view Unit;
};

struct GangliaMetricGroup {
  std::string_view Name;
  std::vector<GangliaMetric> Metrics;
};

// Ganglia's standard metrics by group, in the order gmond reports them.
extern const std::vector<GangliaMetricGroup> CommonGangliaMetrics;

// The Ganglia form of one record.
struct GangliaMetricConfig {
  std::string Type;  // "double", "float", "int32", "uint32", "string" or "invalid"
  std::string Slope;
  int Tmax = 0;
  std::string Unit;
  std::string Group;
  std::string Value;
  std::string Name;
};

// The standard Ganglia name of a few of our metrics (net_bytes_in is
// Ganglia's bytes_in); any other name unchanged.
std::string GangliaMetricRename(std::string_view name);

// A name that tells the instances of a metric apart by its type and type
// id tags, or by its device tag.
std::string GangliaMetricName(const orvmetric::OrvMetric& m);

// The Ganglia form of a record; fails for a record without the field "value".
orvcore::Error GetGangliaConfig(const orvmetric::OrvMetric& m, GangliaMetricConfig& out);

}  // namespace sinks
