#pragma once
// Loading of the daemon's modules. The sinks and receivers that speak to the
// network need libcurl, libnats and libmicrohttpd, which together with OpenSSL
// and GnuTLS cost a process about 10 MiB of resident memory just by being
// loaded; the daemon keeps them in the module "orvmetricd-net.so" and loads
// it only when the configuration names such a sink or receiver.
//
// The boundary is one C function the module exports, kNetEntry:
//
//   extern "C" const char* orvmetricd_net_register(const char* daemonStamp);
//
// It compares daemonStamp with the build stamp compiled into the module. On
// a match it registers the module's sink and receiver constructors into the
// daemon's registries (sinks::RegisterModuleSink,
// receivers::RegisterModuleReceiver) and returns nullptr; otherwise it
// registers nothing and returns its own stamp. No C++ type crosses the
// boundary before the stamps are known to be equal, so a module left from
// another build is refused instead of misbehaving.
//
// A program that links the network code in (the tests) has the entry
// point in itself and calls it without loading anything.

#include <string>

#include "pkg/orvCore/error.h"

namespace orvmodule {

inline constexpr const char* kNetEntry = "orvmetricd_net_register";
inline constexpr const char* kNetFile = "orvmetricd-net.so";

// The stamp of this build (project, commit, compiler, build tree).
const char* BuildStamp();

// Loads the network module once per process: beside the executable, then in
// ../lib/orvmetricd/ (never on a search path the environment could change).
// Every later call returns the first outcome. Errors:
//   "network support not available: <dlopen's message>"
//   "network support not available: the module lacks its entry points"
//   "network support not available: <file> is from another build (module
//    build \"<stamp>\", daemon build \"<stamp>\")"
orvcore::Error LoadNetModule();

// Loads one module file and lets its entry point register (the errors as
// above). The handle stays open for the life of the process. For the loader
// above and for tests.
orvcore::Error LoadModuleFile(const std::string& path, const char* entryName);

}  // namespace orvmodule
