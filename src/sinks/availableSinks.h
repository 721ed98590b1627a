#pragma once
// The sink types: one line each, in the order of the sink table. This is the
// only place a sink type is named.
//
//   ORV_SINK(type, constructor)              built into the daemon (add the
//                                            sink's header to availableSinks.cpp)
//   ORV_NET_SINK(type, constructor, source)  built into the network module
//                                            orvmetricd-net.so from source
//                                            (below src/); CMake reads these
//                                            lines to pick the module's sources
//                                            and headers, so the source needs
//                                            nothing else
//
// The daemon loads the network module at the first entry of a network type
// and takes the constructors from it (docs/DESIGN.md).

#define ORV_SINK_TYPES(ORV_SINK, ORV_NET_SINK)                                            \
  ORV_SINK("ganglia", sinks::GangliaSink::New)                                            \
  ORV_SINK("libganglia", sinks::LibgangliaSink::New)                                      \
  ORV_SINK("stdout", sinks::StdoutSink::New)                                              \
  ORV_NET_SINK("nats", sinks::NatsSink::New, "sinks/natsSink.cpp")                        \
  ORV_NET_SINK("influxdb", sinks::InfluxSink::New, "sinks/influxSink.cpp")                \
  ORV_NET_SINK("influxasync", sinks::InfluxAsyncSink::New, "sinks/influxAsyncSink.cpp")   \
  ORV_NET_SINK("http", sinks::HttpSink::New, "sinks/httpSink.cpp")                        \
  ORV_NET_SINK("prometheus", sinks::PrometheusSink::New, "sinks/prometheusSink.cpp")
