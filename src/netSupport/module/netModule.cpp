// The entry points of the network module: its sink and receiver types.
#include "netSupport/netSupport.h"
#include "receivers/httpReceiver.h"
#include "receivers/natsReceiver.h"
#include "sinks/httpSink.h"
#include "sinks/influxAsyncSink.h"
#include "sinks/influxSink.h"
#include "sinks/natsSink.h"

extern "C" {

// extern "C" keeps the name unmangled, so dlsym can find it as "orvNetSinks"; a rename must change
// that string too. The keys are the type names passed to netsupport::Sink.
const std::map<std::string, sinks::SinkConstructor>* orvNetSinks() {
  static const std::map<std::string, sinks::SinkConstructor> table = {
      {"nats", sinks::NatsSink::New},
      {"influxdb", sinks::InfluxSink::New},
      {"influxasync", sinks::InfluxAsyncSink::New},
      {"http", sinks::HttpSink::New},
  };
  // The static table outlives the call, so callers borrow the pointer and must not delete it.
  return &table;
}

const std::map<std::string, receivers::ReceiverConstructor>* orvNetReceivers() {
  static const std::map<std::string, receivers::ReceiverConstructor> table = {
      {"http", receivers::NewHttpReceiver},
      {"nats", receivers::NewNatsReceiver},
  };
  return &table;
}

}  // extern "C"
