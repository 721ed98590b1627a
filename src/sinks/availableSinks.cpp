#include "sinks/availableSinks.h"

#include <mutex>
#include <stdexcept>

#include "pkg/orvModule/orvModule.h"
#include "sinks/gangliaSink.h"
#include "sinks/libgangliaSink.h"
#include "sinks/metricSink.h"
#include "sinks/stdoutSink.h"

namespace sinks {

namespace {

// The constructors the network module registered; written while the module
// loads (under LoadNetModule's once-flag), read only after it.
std::map<std::string, SinkConstructor>& moduleSinks() {
  static std::map<std::string, SinkConstructor> m;
  return m;
}

// A constructor that loads the network module when first called and hands
// the entry to the module's constructor of the type.
SinkConstructor fromModule(const std::string& type) {
  return [type](const std::string& name, const std::string& raw) -> std::pair<std::unique_ptr<Sink>, orvcore::Error> {
    if (orvcore::Error err = orvmodule::LoadNetModule()) return {nullptr, err};
    auto it = moduleSinks().find(type);
    if (it == moduleSinks().end()) return {nullptr, orvcore::Error("network support lacks the sink type " + type)};
    return it->second(name, raw);
  };
}

void add(std::map<std::string, SinkConstructor>& r, const std::string& type, SinkConstructor c) {
  if (!r.emplace(type, std::move(c)).second) throw std::logic_error("duplicate sink type " + type);
}

std::map<std::string, SinkConstructor> build() {
  std::map<std::string, SinkConstructor> r;
#define ORV_LOCAL(type, constructor) add(r, type, constructor);
#define ORV_NET(type, constructor, source) add(r, type, fromModule(type));
  ORV_SINK_TYPES(ORV_LOCAL, ORV_NET)
#undef ORV_LOCAL
#undef ORV_NET
  return r;
}

}  // namespace

const std::map<std::string, SinkConstructor>& AvailableSinks() {
  static const std::map<std::string, SinkConstructor> registry = build();
  return registry;
}

void RegisterModuleSink(const std::string& type, SinkConstructor c) { moduleSinks()[type] = std::move(c); }

}  // namespace sinks
