#pragma once
// The sinks and receivers that speak to the network (InfluxDB, HTTP, NATS)
// need libcurl, libnats and libmicrohttpd, which together with OpenSSL and
// GnuTLS cost a process about 10 MiB of resident memory just by being
// loaded. The daemon therefore keeps them in a module of their own,
// "orvmetricd-net.so" beside the executable, and loads it only when the
// configuration names such a sink or receiver. A program that links the
// network code in (the tests) uses it directly.

#include <string>

#include "receivers/metricReceiver.h"
#include "sinks/metricSink.h"

namespace netsupport {

// A constructor that finds the network sink or receiver of this type when it
// is first called.
sinks::SinkConstructor Sink(const std::string& type);
receivers::ReceiverConstructor Receiver(const std::string& type);

}  // namespace netsupport

// The module's entry points: the constructors of its sink and receiver types.
extern "C" {
const std::map<std::string, sinks::SinkConstructor>* orvNetSinks();
const std::map<std::string, receivers::ReceiverConstructor>* orvNetReceivers();
}
