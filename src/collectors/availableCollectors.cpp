#include "collectors/availableCollectors.h"

#include <stdexcept>

namespace collectors {

namespace {

[[maybe_unused]] void add(CollectorRegistry& r, const std::string& name, std::shared_ptr<MetricCollector> c) {
  if (!r.emplace(name, std::move(c)).second) throw std::logic_error("duplicate collector name " + name);
}

CollectorRegistry build() {
  CollectorRegistry r;
  // One line per collector type, in the order of the collector table.
  return r;
}

}  // namespace

const CollectorRegistry& AvailableCollectors() {
  static const CollectorRegistry registry = build();
  return registry;
}

}  // namespace collectors
