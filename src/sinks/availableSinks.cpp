#include <stdexcept>

#include "sinks/httpSink.h"
#include "sinks/influxSink.h"
#include "sinks/metricSink.h"
#include "sinks/natsSink.h"
#include "sinks/stdoutSink.h"

namespace sinks {

namespace {

void add(std::map<std::string, SinkConstructor>& r, const std::string& type, SinkConstructor c) {
  if (!r.emplace(type, std::move(c)).second) throw std::logic_error("duplicate sink type " + type);
}

std::map<std::string, SinkConstructor> build() {
  std::map<std::string, SinkConstructor> r;
  // One line per sink type, in the order of the sink table.
  add(r, "stdout", StdoutSink::New);
  add(r, "nats", NatsSink::New);
  add(r, "influxdb", InfluxSink::New);
  add(r, "http", HttpSink::New);
  return r;
}

}  // namespace

const std::map<std::string, SinkConstructor>& AvailableSinks() {
  static const std::map<std::string, SinkConstructor> registry = build();
  return registry;
}

}  // namespace sinks
