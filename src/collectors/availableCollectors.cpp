#include "collectors/availableCollectors.h"

#include <stdexcept>

#include "collectors/ipmiMetric.h"
#include "collectors/raplMetric.h"
#include "collectors/selfMetric.h"
#include "collectors/tempMetric.h"
#include "collectors/topprocsMetric.h"

namespace collectors {

namespace {

[[maybe_unused]] void add(CollectorRegistry& r, const std::string& name, std::shared_ptr<MetricCollector> c) {
  if (!r.emplace(name, std::move(c)).second) throw std::logic_error("duplicate collector name " + name);
}

CollectorRegistry build() {
  CollectorRegistry r;
  // One line per collector type, in the order of the collector table.
  add(r, "topprocs", std::make_shared<TopProcsCollector>());
  add(r, "tempstat", std::make_shared<TempCollector>());
  add(r, "ipmistat", std::make_shared<IpmiCollector>());
  add(r, "rapl", std::make_shared<RAPLCollector>());
  add(r, "self", std::make_shared<SelfCollector>());
  return r;
}

}  // namespace

const CollectorRegistry& AvailableCollectors() {
  static const CollectorRegistry registry = build();
  return registry;
}

}  // namespace collectors
