/*
 * Hands out constructors for network sinks and receivers whose real implementation is looked up
 * when they are called. Sink and Receiver capture a type name; the function they return asks
 * module() for the entry points, finds the type in the table and forwards name and raw
 * configuration. module() decides once per process between entry points linked into the program
 * and those of a shared object, and keeps a failure as text for later calls to return.
 */
#include "netSupport/netSupport.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

// Defined when the network code is linked into this program.
extern "C" {
// Weak, so a program without a definition still links and sees a null address, which module()
// tests.
const std::map<std::string, sinks::SinkConstructor>* orvNetSinks() __attribute__((weak));
const std::map<std::string, receivers::ReceiverConstructor>* orvNetReceivers() __attribute__((weak));
}

namespace netsupport {

namespace {

using SinksFn = const std::map<std::string, sinks::SinkConstructor>* (*)();
using ReceiversFn = const std::map<std::string, receivers::ReceiverConstructor>* (*)();

struct Module {
  SinksFn sinks = nullptr;
  ReceiversFn receivers = nullptr;
  std::string error;
};

// The module lives beside the executable (or in ../lib/orvmetricd/), never
// on a search path that the environment could change.
std::string moduleDir() {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the returned length bounds the string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

const Module& module() {
  static Module m;
  static std::once_flag once;
  // A failure is settled here too: later calls get the stored error, and dlopen is not tried
  // again.
  std::call_once(once, [] {
    if (orvNetSinks && orvNetReceivers) {
      m.sinks = orvNetSinks;
      m.receivers = orvNetReceivers;
      return;
    }
    std::string dir = moduleDir();
    void* h = nullptr;
    std::string firstError;
    for (const std::string& p : {dir + "/orvmetricd-net.so", dir + "/../lib/orvmetricd/orvmetricd-net.so"}) {
      // RTLD_NOW resolves functions here, so an unresolved one fails the load instead of a later
      // call.
      h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (h) break;
      if (firstError.empty()) firstError = ::dlerror();
    }
    if (!h) {
      m.error = "network support not available: " + firstError;
      return;
    }
    // The module stays loaded for the life of the process.
    m.sinks = reinterpret_cast<SinksFn>(::dlsym(h, "orvNetSinks"));
    m.receivers = reinterpret_cast<ReceiversFn>(::dlsym(h, "orvNetReceivers"));
    if (!m.sinks || !m.receivers) m.error = "network support not available: the module lacks its entry points";
  });
  return m;
}

}  // namespace

sinks::SinkConstructor Sink(const std::string& type) {
  // The type is copied because the function may outlive the argument. An unknown type becomes an
  // error only when the function runs.
  return [type](const std::string& name, const std::string& raw) -> std::pair<std::unique_ptr<sinks::Sink>, orv::Error> {
    const Module& m = module();
    if (!m.sinks) return {nullptr, orv::Error(m.error)};
    const auto* table = m.sinks();
    auto it = table->find(type);
    if (it == table->end()) return {nullptr, orv::Error("network support lacks the sink type " + type)};
    return it->second(name, raw);
  };
}

receivers::ReceiverConstructor Receiver(const std::string& type) {
  return [type](const std::string& name,
                const std::string& raw) -> std::pair<std::unique_ptr<receivers::Receiver>, orv::Error> {
    const Module& m = module();
    if (!m.receivers) return {nullptr, orv::Error(m.error)};
    const auto* table = m.receivers();
    auto it = table->find(type);
    if (it == table->end()) return {nullptr, orv::Error("network support lacks the receiver type " + type)};
    return it->second(name, raw);
  };
}

}  // namespace netsupport
