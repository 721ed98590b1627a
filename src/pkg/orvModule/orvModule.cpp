#include "pkg/orvModule/orvModule.h"

#include <unistd.h>

#include <climits>
#include <mutex>

#include "pkg/dynLib/dynLib.h"

#ifndef ORV_BUILD_STAMP
#error "ORV_BUILD_STAMP must be defined by the build"
#endif

// Defined when the network code is linked into this program.
extern "C" const char* orvmetricd_net_register(const char* daemonStamp) __attribute__((weak));

namespace orvmodule {

namespace {

using EntryFn = const char* (*)(const char*);

constexpr const char* kUnavailable = "network support not available: ";

std::string moduleDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

orvcore::Error callEntry(EntryFn entry, const std::string& file) {
  const char* theirs = entry(BuildStamp());
  if (!theirs) return {};
  return orvcore::Error(std::string(kUnavailable) + file + " is from another build (module build \"" + theirs +
                    "\", daemon build \"" + BuildStamp() + "\")");
}

// One attempt; *opened tells whether the file itself could be loaded.
orvcore::Error loadFile(const std::string& path, const char* entryName, bool* opened) {
  *opened = false;
  dynlib::Library module;
  if (orvcore::Error err = module.Open(path, dynlib::Library::Binding::kNowLocal)) {
    return orvcore::Error(std::string(kUnavailable) + err.message());
  }
  *opened = true;
  auto entry = reinterpret_cast<EntryFn>(module.Symbol(entryName));
  orvcore::Error err = entry ? callEntry(entry, path)
                         : orvcore::Error(std::string(kUnavailable) + "the module lacks its entry points");
  // A refused module registered nothing and is let go; an accepted one
  // stays loaded for the life of the process, as the registries hold its
  // constructors.
  if (!err) module.KeepLoaded();
  return err;
}

}  // namespace

const char* BuildStamp() { return ORV_BUILD_STAMP; }

orvcore::Error LoadModuleFile(const std::string& path, const char* entryName) {
  bool opened = false;
  return loadFile(path, entryName, &opened);
}

orvcore::Error LoadNetModule() {
  static orvcore::Error result;
  static std::once_flag once;
  std::call_once(once, [] {
    if (orvmetricd_net_register) {
      result = callEntry(orvmetricd_net_register, "this program");
      return;
    }
    const std::string dir = moduleDir();
    std::string firstError, refused;
    for (const std::string& p : {dir + "/" + kNetFile, dir + "/../lib/orvmetricd/" + kNetFile}) {
      bool opened = false;
      orvcore::Error err = loadFile(p, kNetEntry, &opened);
      if (!err) {
        result = {};
        return;
      }
      // A module that loads but is refused says more than a missing one.
      if (opened && refused.empty()) refused = err.message();
      if (firstError.empty()) firstError = err.message();
    }
    result = orvcore::Error(refused.empty() ? firstError : refused);
  });
  return result;
}

}  // namespace orvmodule
