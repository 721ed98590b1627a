// Stand-ins for components that are not on this branch yet, so that the
// daemon links while they are built. The real definitions in the orv library
// take precedence; this file goes away once all of them exist.
#include "internal/metricRouter/metricRouter.h"
#include "receivers/receiveManager.h"
#include "sinks/sinkManager.h"

namespace metricrouter {
__attribute__((weak)) std::pair<std::unique_ptr<MetricRouter>, orv::Error> New(
    std::shared_ptr<multichanticker::MultiChanTicker>, orvchan::WaitGroup*, const std::string&) {
  return {nullptr, orv::Error("metric router not available in this build")};
}
}  // namespace metricrouter
namespace sinks {
__attribute__((weak)) std::pair<std::unique_ptr<SinkManager>, orv::Error> NewSinkManager(orvchan::WaitGroup*,
                                                                                         const std::string&) {
  return {nullptr, orv::Error("sink manager not available in this build")};
}
}  // namespace sinks
namespace receivers {
__attribute__((weak)) std::pair<std::unique_ptr<ReceiveManager>, orv::Error> NewReceiveManager(orvchan::WaitGroup*,
                                                                                               const std::string&) {
  return {nullptr, orv::Error("receiver manager not available in this build")};
}
}  // namespace receivers
