/*
 * Wraps one dlopen handle. Open, move assignment and the destructor all go through Close first, so
 * an object holds at most one library and gives it up before taking another.
 */
#include "pkg/dynLib/dynLib.h"

#include <dlfcn.h>

namespace dynlib {

namespace {

std::string loaderError() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

}  // namespace

Library::~Library() { Close(); }

Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

orv::Error Library::Open(const std::string& name) {
  Close();
  ::dlerror();
  h_ = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (!h_) return orv::Error(loaderError());
  return {};
}

void* Library::Symbol(const char* name) const {
  if (!h_) return nullptr;
  return ::dlsym(h_, name);
}

orv::Error Library::Close() {
  if (!h_) return {};
  void* h = h_;
  // Cleared before dlclose, so the destructor does not try a failed close again.
  h_ = nullptr;
  ::dlerror();
  if (::dlclose(h) != 0) return orv::Error(loaderError());
  return {};
}

}  // namespace dynlib
