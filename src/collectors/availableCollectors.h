#pragma once
// The registry of collectors: one object of each collector type, by the name
// used in the collectors file. Filled once, on first use.

#include <map>
#include <memory>
#include <string>

#include "collectors/metricCollector.h"

namespace collectors {

using CollectorRegistry = std::map<std::string, std::shared_ptr<MetricCollector>>;

const CollectorRegistry& AvailableCollectors();

}  // namespace collectors
