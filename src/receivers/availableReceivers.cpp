#include "receivers/availableReceivers.h"

#include <stdexcept>

#include "pkg/orvModule/orvModule.h"
#include "receivers/ipmiReceiver.h"
#include "receivers/metricReceiver.h"

namespace receivers {

namespace {

// The constructors the network module registered; written while the module
// loads (under LoadNetModule's once-flag), read only after it.
std::map<std::string, ReceiverConstructor>& moduleReceivers() {
  static std::map<std::string, ReceiverConstructor> m;
  return m;
}

// A constructor that loads the network module when first called and hands
// the entry to the module's constructor of the type.
ReceiverConstructor fromModule(const std::string& type) {
  return [type](const std::string& name,
                const std::string& raw) -> std::pair<std::unique_ptr<Receiver>, orvcore::Error> {
    if (orvcore::Error err = orvmodule::LoadNetModule()) return {nullptr, err};
    auto it = moduleReceivers().find(type);
    if (it == moduleReceivers().end()) return {nullptr, orvcore::Error("network support lacks the receiver type " + type)};
    return it->second(name, raw);
  };
}

[[maybe_unused]] void add(std::map<std::string, ReceiverConstructor>& r, const std::string& type,
                          ReceiverConstructor c) {
  if (!r.emplace(type, std::move(c)).second) throw std::logic_error("duplicate receiver type " + type);
}

std::map<std::string, ReceiverConstructor> build() {
  std::map<std::string, ReceiverConstructor> r;
#define ORV_LOCAL(type, constructor) add(r, type, constructor);
#define ORV_NET(type, constructor, source) add(r, type, fromModule(type));
  ORV_RECEIVER_TYPES(ORV_LOCAL, ORV_NET)
#undef ORV_LOCAL
#undef ORV_NET
  return r;
}

}  // namespace

const std::map<std::string, ReceiverConstructor>& AvailableReceivers() {
  static const std::map<std::string, ReceiverConstructor> registry = build();
  return registry;
}

void RegisterModuleReceiver(const std::string& type, ReceiverConstructor c) {
  moduleReceivers()[type] = std::move(c);
}

}  // namespace receivers
