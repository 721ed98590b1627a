#pragma once
// The metric side of the hardware-counter collector: the formula check at
// Init, and the calculation and publication of event-set and global metrics
// from the counts of one Read. Formulas are evaluated with the aggregation
// engine's EvalFloat64Condition, which compiles each distinct formula text
// once for the life of the process.
//
// Thread tables are keyed by thread index: the position of a hardware
// thread in the ascending list handed to LIKWID.
//
// Thread safety: the functions keep no state of their own; a working record
// is used by one thread at a time (the collector's dedicated thread).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"
#include "pkg/orvMetric/metricChan.h"

namespace collectors::likwid {

// One metric of an event set or a global metric.
struct LikwidCollectorMetricConfig {
  std::string name;
  std::string calc;  // the formula
  std::string type;  // "node", "socket", "hwthread", "core" or "memoryDomain"
  bool publish = false;
  bool send_core_total_values = false;    // event-set metrics only
  bool send_socket_total_values = false;  // event-set metrics only
  bool send_node_total_values = false;    // event-set metrics only
  std::string unit;                       // meta "unit" of the records; none when empty
};

struct LikwidCollectorEventsetConfig {
  // Counter name to event name, in the order of the configuration. The
  // counter names are also the formula variables of the set's counts.
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<LikwidCollectorMetricConfig> metrics;
};

// Whether a metric type is one the collector knows.
bool ValidMetricType(std::string_view type);

// The node's thread tables as the collector hands them to LIKWID.
struct LikwidThreads {
  std::vector<int> cpulist;                       // hardware thread numbers, ascending
  std::vector<std::pair<int64_t, int>> cpu2tid;   // (hardware thread, thread index), ascending
  std::vector<std::pair<int64_t, int>> sock2tid;  // (socket, index of its first hardware thread)
  std::vector<int64_t> tid2core;                  // core key per thread index
  std::vector<int64_t> tid2socket;                // socket per thread index
};

// The working record of one event set for one Read.
struct LikwidEventsetConfig {
  int internal = 0;                 // position in "eventsets"
  int gid = -1;                     // LIKWID's group id; -1 until added
  std::vector<std::string> eorder;  // counter names in ascending byte order: the event index
  std::string estr;                 // the LIKWID event string, also used in messages
  // The formula variables of the set: eorder, then "time" and "inverseClock".
  std::vector<std::string> vars;
  // Per thread index: the value of each variable (results), and of each
  // distinct metric name of the set with whether it was stored (metrics).
  std::vector<double> results;  // [tid * vars.size() + variable]
  std::vector<std::string> metricNames;
  std::vector<double> metrics;       // [tid * metricNames.size() + metric]
  std::vector<uint8_t> hasMetric;    // same layout
  std::vector<int> metricSlot;       // per configured metric: its index in metricNames

  double& Result(int tid, size_t var) { return results[static_cast<size_t>(tid) * vars.size() + var]; }
  double Result(int tid, size_t var) const { return results[static_cast<size_t>(tid) * vars.size() + var]; }
};

// Builds (or rebuilds, keeping storage) the working record of the set at
// position internal for nthreads thread indices: counts at 0, no metrics.
void BuildEventset(const LikwidCollectorEventsetConfig& cfg, int internal, size_t nthreads, LikwidEventsetConfig& w);

// What the calculations need from the collector.
struct LikwidCalcContext {
  const LikwidThreads* threads = nullptr;
  double basefreq = 0;
  const orvmetric::MetaMap* meta = nullptr;  // the collector's meta
  bool invalidToZero = false;
};

// True when the formula evaluates without an error while every listed
// variable is 1.0 (the value itself, also NaN or infinity, does not matter).
bool testLikwidMetricFormula(std::string_view formula, const std::vector<std::string>& vars);

// Computes and sends the metrics of one measured event set and stores their
// values in w.metrics for the global metrics. Always succeeds; problems are
// logged. The duration is not used.
void calcEventsetMetrics(const LikwidCalcContext& ctx, const LikwidCollectorEventsetConfig& cfg,
                         LikwidEventsetConfig& w, orvcore::Duration duration, const orvmetric::MetricChan& out);

// Computes and sends the global metrics from the event-set metric values of
// the sets measured in this Read (in event-set order; a later set's value
// replaces an earlier one of the same name). Always succeeds.
void calcGlobalMetrics(const LikwidCalcContext& ctx, const std::vector<LikwidCollectorMetricConfig>& globals,
                       const std::vector<LikwidEventsetConfig>& sets, size_t nsets, orvcore::Duration duration,
                       const orvmetric::MetricChan& out);

}  // namespace collectors::likwid
