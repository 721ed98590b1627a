/*
 * Builds the name-to-collector map that the collector manager searches with the keys of its
 * configuration file. The first call of AvailableCollectors runs build, which passes one new
 * object per type through add, and later calls return the same map. The names must match the
 * configuration keys exactly, since the manager logs and skips a key it cannot find.
 */
#include "collectors/availableCollectors.h"

#include <stdexcept>

#include "collectors/cpufreqCpuinfoMetric.h"
#include "collectors/cpufreqMetric.h"
#include "collectors/cpustatMetric.h"
#include "collectors/customCmdMetric.h"
#include "collectors/diskstatMetric.h"
#include "collectors/infinibandMetric.h"
#include "collectors/iostatMetric.h"
#include "collectors/ipmiMetric.h"
#include "collectors/loadavgMetric.h"
#include "collectors/memstatMetric.h"
#include "collectors/netstatMetric.h"
#include "collectors/nfsMetric.h"
#include "collectors/nfsiostatMetric.h"
#include "collectors/numastatsMetric.h"
#include "collectors/nvidiaMetric.h"
#include "collectors/raplMetric.h"
#include "collectors/rocmsmiMetric.h"
#include "collectors/schedstatMetric.h"
#include "collectors/selfMetric.h"
#include "collectors/tempMetric.h"
#include "collectors/topprocsMetric.h"

namespace collectors {

namespace {

// emplace leaves an existing entry alone and reports false, so without the throw a second
// "nfs3stat" would be dropped silently and its collector never read.
[[maybe_unused]] void add(CollectorRegistry& r, const std::string& name, std::shared_ptr<MetricCollector> c) {
  if (!r.emplace(name, std::move(c)).second) throw std::logic_error("duplicate collector name " + name);
}

// The map sorts by name, so the order of these lines does not affect lookups or iteration.
CollectorRegistry build() {
  CollectorRegistry r;
  // One line per collector type, in the order of the collector table.
  add(r, "loadavg", std::make_shared<LoadavgCollector>());
  add(r, "memstat", std::make_shared<MemstatCollector>());
  add(r, "netstat", std::make_shared<NetstatCollector>());
  add(r, "ibstat", std::make_shared<InfinibandCollector>());
  add(r, "cpustat", std::make_shared<CpustatCollector>());
  add(r, "topprocs", std::make_shared<TopProcsCollector>());
  add(r, "nvidia", std::make_shared<NvidiaCollector>());
  add(r, "customcmd", std::make_shared<CustomCmdCollector>());
  add(r, "iostat", std::make_shared<IOstatCollector>());
  add(r, "diskstat", std::make_shared<DiskstatCollector>());
  add(r, "tempstat", std::make_shared<TempCollector>());
  add(r, "ipmistat", std::make_shared<IpmiCollector>());
  add(r, "cpufreq", std::make_shared<CPUFreqCollector>());
  add(r, "cpufreq_cpuinfo", std::make_shared<CPUFreqCpuInfoCollector>());
  add(r, "nfs3stat", std::make_shared<Nfs3Collector>());
  add(r, "nfs4stat", std::make_shared<Nfs4Collector>());
  add(r, "numastats", std::make_shared<NUMAStatsCollector>());
  add(r, "rapl", std::make_shared<RAPLCollector>());
  add(r, "rocm_smi", std::make_shared<RocmSmiCollector>());
  add(r, "self", std::make_shared<SelfCollector>());
  add(r, "schedstat", std::make_shared<SchedstatCollector>());
  add(r, "nfsiostat", std::make_shared<NfsIOStatCollector>());
  return r;
}

}  // namespace

const CollectorRegistry& AvailableCollectors() {
  // Initialisation of a function-local static is thread-safe and happens once. If build throws,
  // the exception reaches the caller and the next call builds again. Managers using this registry
  // share its collector objects, including whatever state their Init leaves behind.
  static const CollectorRegistry registry = build();
  return registry;
}

}  // namespace collectors
