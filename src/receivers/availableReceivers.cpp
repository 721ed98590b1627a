#include <stdexcept>

#include "netSupport/netSupport.h"
#include "receivers/ipmiReceiver.h"
#include "receivers/metricReceiver.h"

namespace receivers {

namespace {

[[maybe_unused]] void add(std::map<std::string, ReceiverConstructor>& r, const std::string& type,
                          ReceiverConstructor c) {
  if (!r.emplace(type, std::move(c)).second) throw std::logic_error("duplicate receiver type " + type);
}

std::map<std::string, ReceiverConstructor> build() {
  std::map<std::string, ReceiverConstructor> r;
  // One line per receiver type, in the order of the receiver table.
  // HTTP, NATS and Redfish come from the network module when first used;
  // the IPMI receiver only runs a command and lives in the daemon.
  add(r, "http", netsupport::Receiver("http"));
  add(r, "ipmi", NewIPMIReceiver);
  add(r, "nats", netsupport::Receiver("nats"));
  add(r, "redfish", netsupport::Receiver("redfish"));
  return r;
}

}  // namespace

const std::map<std::string, ReceiverConstructor>& AvailableReceivers() {
  static const std::map<std::string, ReceiverConstructor> registry = build();
  return registry;
}

}  // namespace receivers
