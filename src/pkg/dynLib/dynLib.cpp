/*
 * Wraps the dlopen family so that one object owns one handle and failures come back as errors with
 * the loader's text. Opening or move-assigning first closes the library already held.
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

Library::~Library() { (void)Close(); }

Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = o.h_;
    keep_ = o.keep_;
    o.h_ = nullptr;
  }
  return *this;
}

orvcore::Error Library::Open(const std::string& name, Binding binding) {
  (void)Close();
  // A new library must not inherit the keep mark of the previous one.
  keep_ = false;
  ::dlerror();
  const int flags = binding == Binding::kNowLocal ? RTLD_NOW | RTLD_LOCAL : RTLD_LAZY | RTLD_GLOBAL;
  h_ = ::dlopen(name.c_str(), flags);
  if (!h_) return orvcore::Error(loaderError());
  return {};
}

void* Library::Symbol(const char* name) const {
  if (!h_) return nullptr;
  return ::dlsym(h_, name);
}

orvcore::Error Library::resolve(const char* name, void*& out) const {
  if (!h_) return orvcore::Error(std::string("library not open: ") + name);
  ::dlerror();
  out = ::dlsym(h_, name);
  if (out) return {};
  // The pending message was cleared before the look-up, so this one belongs to it.
  const char* e = ::dlerror();
  return orvcore::Error(e ? e : std::string("undefined symbol: ") + name);
}

orvcore::Error Library::Close() {
  if (!h_) return {};
  void* h = h_;
  // Forgotten before unloading, so a failed dlclose is not retried by the destructor.
  h_ = nullptr;
  if (keep_) return {};
  ::dlerror();
  if (::dlclose(h) != 0) return orvcore::Error(loaderError());
  return {};
}

}  // namespace dynlib
