#include <stdexcept>

#include "netSupport/netSupport.h"
#include "sinks/gangliaSink.h"
#include "sinks/libgangliaSink.h"
#include "sinks/metricSink.h"
#include "sinks/stdoutSink.h"

namespace sinks {

namespace {

void add(std::map<std::string, SinkConstructor>& r, const std::string& type, SinkConstructor c) {
  if (!r.emplace(type, std::move(c)).second) throw std::logic_error("duplicate sink type " + type);
}

std::map<std::string, SinkConstructor> build() {
  std::map<std::string, SinkConstructor> r;
  // One line per sink type, in the order of the sink table.
  add(r, "ganglia", GangliaSink::New);
  add(r, "libganglia", LibgangliaSink::New);
  add(r, "stdout", StdoutSink::New);
  // The network sinks come from the network module when first used.
  add(r, "nats", netsupport::Sink("nats"));
  add(r, "influxdb", netsupport::Sink("influxdb"));
  add(r, "influxasync", netsupport::Sink("influxasync"));
  add(r, "http", netsupport::Sink("http"));
  return r;
}

}  // namespace

const std::map<std::string, SinkConstructor>& AvailableSinks() {
  static const std::map<std::string, SinkConstructor> registry = build();
  return registry;
}

}  // namespace sinks
