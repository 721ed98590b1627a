#include "collectors/availableCollectors.h"

#include <stdexcept>

#include "collectors/cpufreqCpuinfoMetric.h"
#include "collectors/cpufreqMetric.h"
#include "collectors/cpustatMetric.h"
#include "collectors/diskstatMetric.h"
#include "collectors/infinibandMetric.h"
#include "collectors/iostatMetric.h"
#include "collectors/loadavgMetric.h"
#include "collectors/memstatMetric.h"
#include "collectors/netstatMetric.h"
#include "collectors/nfsiostatMetric.h"
#include "collectors/numastatsMetric.h"
#include "collectors/schedstatMetric.h"

namespace collectors {

namespace {

[[maybe_unused]] void add(CollectorRegistry& r, const std::string& name, std::shared_ptr<MetricCollector> c) {
  if (!r.emplace(name, std::move(c)).second) throw std::logic_error("duplicate collector name " + name);
}

CollectorRegistry build() {
  CollectorRegistry r;
  // One line per collector type, in the order of the collector table.
  add(r, "loadavg", std::make_shared<LoadavgCollector>());
  add(r, "memstat", std::make_shared<MemstatCollector>());
  add(r, "netstat", std::make_shared<NetstatCollector>());
  add(r, "ibstat", std::make_shared<InfinibandCollector>());
  add(r, "cpustat", std::make_shared<CpustatCollector>());
  add(r, "iostat", std::make_shared<IOstatCollector>());
  add(r, "diskstat", std::make_shared<DiskstatCollector>());
  add(r, "cpufreq", std::make_shared<CPUFreqCollector>());
  add(r, "cpufreq_cpuinfo", std::make_shared<CPUFreqCpuInfoCollector>());
  add(r, "numastats", std::make_shared<NUMAStatsCollector>());
  add(r, "schedstat", std::make_shared<SchedstatCollector>());
  add(r, "nfsiostat", std::make_shared<NfsIOStatCollector>());
  return r;
}

}  // namespace

const CollectorRegistry& AvailableCollectors() {
  static const CollectorRegistry registry = build();
  return registry;
}

}  // namespace collectors
