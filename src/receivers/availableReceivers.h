#pragma once
// The receiver types: one line each, in the order of the receiver table.
// This is the only place a receiver type is named.
//
//   ORV_RECEIVER(type, constructor)              built into the daemon (add
//                                                the receiver's header to
//                                                availableReceivers.cpp)
//   ORV_NET_RECEIVER(type, constructor, source)  built into the network module
//                                                orvmetricd-net.so from source
//                                                (below src/); CMake reads
//                                                these lines to pick the
//                                                module's sources and headers
//
// The daemon loads the network module at the first entry of a network type
// and takes the constructors from it (docs/DESIGN.md).

#define ORV_RECEIVER_TYPES(ORV_RECEIVER, ORV_NET_RECEIVER)                                    \
  ORV_NET_RECEIVER("http", receivers::NewHttpReceiver, "receivers/httpReceiver.cpp")          \
  ORV_NET_RECEIVER("nats", receivers::NewNatsReceiver, "receivers/natsReceiver.cpp")
