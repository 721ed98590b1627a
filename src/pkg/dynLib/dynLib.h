#pragma once
// A library loaded at run time, for the vendor libraries (NVML, ROCm SMI)
// that the daemon may use on a node but never links: opened by file name
// through the normal search path (LD_LIBRARY_PATH, the cache, the system's
// library directories), with lazy binding and global symbol visibility, and
// closed by its owner.
//
// Thread safety: none; each binding uses its library from one thread.

#include <string>
#include <initializer_list>

#include "pkg/orvCore/error.h"

namespace dynlib {

class Library {
 public:
  Library() = default;
  ~Library();  // closes a library still open
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  Library(Library&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Library& operator=(Library&& o) noexcept;

  // Opens name (a file name such as "libnvidia-ml.so.1", or a path). The
  // error carries the loader's message. An open library is closed first.
  orv::Error Open(const std::string& name);
  bool IsOpen() const { return h_ != nullptr; }

  // The address of the entry point, or nullptr when the library has none.
  void* Symbol(const char* name) const;
  // The first of the names that the library offers (newest version first),
  // as a function pointer of type F; nullptr when it offers none.
  template <class F>
  F Function(std::initializer_list<const char*> names) const {
    for (const char* n : names)
      if (void* p = Symbol(n)) return reinterpret_cast<F>(p);
    return nullptr;
  }

  // Closes the library; the error carries the loader's message.
  orv::Error Close();

 private:
  void* h_ = nullptr;
};

}  // namespace dynlib
